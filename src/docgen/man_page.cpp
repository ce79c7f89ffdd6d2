/*
 * Writes the manual page as roff text into one string. man_page flattens the command tree, prints
 * the title line and the page-wide settings, then calls one section writer after another; all
 * append to the same stream, so the order of the calls is the order of the sections. Text from the
 * command tree and the settings table passes through roff_text, or through roff_argument where it
 * becomes a quoted macro argument, while macros are written as plain literals. Each writer ends
 * its output with a line break, because roff recognises a macro only at the start of a line.
 */
#include "docgen/man_page.hpp"

#include <set>
#include <sstream>
#include <string_view>

#include "docgen/roff.hpp"
#include "docgen/settings_doc.hpp"
#include "tarvik/config/setting_table.hpp"

namespace docgen {
namespace {

// A help text line by line, as the help screen shows it: blank lines kept,
// lines that open with spaces kept indented.
void text_block(std::ostream& out, const std::string& text) {
    // getline yields nothing for an empty text, so an empty help writes no output, and a line
    // break at the very end adds no extra blank line.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            out << ".sp\n";
        } else {
            // The .br ends the output line here; without it roff would fill, running consecutive
            // help lines together into one paragraph.
            out << roff_text(line) << "\n.br\n";
        }
    }
}

// .TP takes the next input line as the tag and what follows as the indented body, so name and
// options must share one line and the description must start the next. No space is written before
// display_opts, so any separator has to come with it.
void parameter_entry(std::ostream& out, const Parameter& parameter) {
    out << ".TP\n\\fB" << roff_text(parameter.display_name) << "\\fR" << roff_text(parameter.display_opts) << "\n";
    out << roff_text(parameter.description) << "\n";
}

// "Try / 示例: tarvik models list --search qwen" -> the command line alone.
std::string example_command(const std::string& epilog) {
    // The command runs from the first "tarvik" to the end of that line: "Try: tarvik doctor"
    // followed by more lines gives "tarvik doctor". An epilog without the word gives an empty
    // string, which examples_section skips.
    const size_t start = epilog.find("tarvik");
    if (start == std::string::npos) return "";
    std::string command = epilog.substr(start);
    if (const size_t end = command.find('\n'); end != std::string::npos) command.erase(end);
    return command;
}

void name_and_synopsis(std::ostream& out, const CommandModel& model, const std::vector<const Command*>& commands) {
    out << ".SH NAME\n";
    // The form "name \- summary" on one line is what whatis and apropos index, so it must stay as
    // it is.
    out << "tarvik \\- " << roff_text(model.root.help) << "\n";
    // .nf turns filling off, so that each usage stays on a line of its own until .fi turns it on
    // again.
    out << ".SH SYNOPSIS\n.nf\n";
    for (const Command* command : commands) {
        if (!command->hidden && !command->is_group()) out << roff_text(command->usage) << "\n";
    }
    out << ".fi\n";
}

void description(std::ostream& out, const CommandModel& model) {
    out << ".SH DESCRIPTION\n";
    text_block(out, model.root.help);
    out << ".PP\n"
        << roff_text("Every command that talks to the service reads the API key from TARVIK_API_KEY or "
                     "~/.ZAVR/server.conf (see FILES and ENVIRONMENT); \"tarvik doctor\" checks that file without contacting the service. "
                     "Each command is described below with its arguments and options, as its own "
                     "\"--help\" shows them.")
        << "\n";
    out << ".SH OPTIONS\n.TP\n";
    // All names go on one input line, because that line is the .TP tag: "-h" and "--help" give
    // "\fB\-h\fR, \fB\-\-help\fR". A line break between them would push the later names into the
    // body.
    for (size_t i = 0; i < model.help_names.size(); ++i) {
        out << (i > 0 ? ", " : "") << "\\fB" << roff_text(model.help_names[i]) << "\\fR";
    }
    out << "\n"
        << roff_text(model.help_description) << " "
        << roff_text("Accepted by tarvik, by every group and by every command; shows that level's help.") << "\n";
}

void commands_section(std::ostream& out, const std::vector<const Command*>& commands) {
    out << ".SH COMMANDS\n";
    for (const Command* command : commands) {
        // A command with an empty path gets no subsection; the root's help already stands in
        // DESCRIPTION.
        if (command->hidden || command->path.empty()) continue;
        out << ".SS " << roff_argument(command->usage) << "\n";
        text_block(out, command->help);
        if (command->is_group()) {
            out << ".PP\n" << roff_text("Commands:") << "\n";
            for (const Command& member : command->members) {
                if (member.hidden) continue;
                // The last path element is the member's name within its group. back() needs a
                // non-empty path, so every visible member must have at least one element.
                out << ".TP\n\\fB" << roff_text(member.path.back()) << "\\fR\n"
                    << roff_text(member.short_help) << "\n";
            }
        }
        // A first pass finds which kinds of parameter are visible, so that the heading matches
        // what the second pass prints. One argument and two options give "Arguments and options:";
        // a command whose parameters are all hidden gets no heading.
        bool arguments = false;
        bool options = false;
        for (const Parameter& parameter : command->parameters) {
            if (parameter.hidden) continue;
            (parameter.positional ? arguments : options) = true;
        }
        if (arguments || options) {
            out << ".PP\n"
                << (arguments && options ? "Arguments and options:" : arguments ? "Arguments:" : "Options:") << "\n";
        }
        for (const Parameter& parameter : command->parameters) {
            if (!parameter.hidden) parameter_entry(out, parameter);
        }
        if (!command->epilog.empty()) {
            out << ".PP\n";
            text_block(out, command->epilog);
        }
    }
}

// One setting under its key or variable: the description on a line of its
// own (it ends in Chinese), then what it accepts and what `closing` adds.
void setting_entry(std::ostream& out, std::string_view name, const tarvik::config::Setting& setting,
                   const std::string& closing) {
    // `closing` follows directly after the full stop, so it must bring its own leading space; an
    // empty one ends the entry with "Default: 1." for a default of "1".
    out << ".TP\n.B " << roff_text(name) << "\n" << roff_text(setting.description) << "\n.br\n"
        << roff_text("Accepted: " + accepted_values(setting) + ". Default: " + default_value(setting) + "." +
                     closing)
        << "\n";
}

void files_section(std::ostream& out) {
    out << ".SH FILES\n.TP\n.I ~/.ZAVR/server.conf\n"
        << roff_text("The per-user configuration file, written by the user; tarvik only reads it. UTF-8 text "
                     "with one \"key=value\" per line; blank lines and lines whose first non-blank character "
                     "is \"#\" are ignored, white space around keys and values is removed, and a later line "
                     "replaces an earlier one with the same key. Keys not listed below are ignored. A complete "
                     "file is the single line \"apikey=your-api-key\".")
        << "\n.IP\n"
        << roff_text("Keep it readable by its owner only (chmod 600). \"tarvik doctor\" reports whether the "
                     "file exists, can be read and holds a key, and which lines are malformed or hold a value "
                     "that a command would refuse.")
        << "\n.IP\n" << roff_text("Keys:") << "\n.RS\n";
    // The .RS above nests these entries under the file's own entry, and the .RE after the loop
    // pairs with it. A setting without a variable gets no sentence about precedence.
    for (const tarvik::config::Setting& setting : tarvik::config::SETTINGS()) {
        setting_entry(out, setting.key, setting,
                      setting.variable.empty()
                          ? std::string()
                          : " The environment variable " + std::string(setting.variable) + " wins over it.");
    }
    out << ".RE\n";
}

void environment_section(std::ostream& out) {
    out << ".SH ENVIRONMENT\n";
    const auto entry = [&out](const std::string& names, const std::string& text) {
        out << ".TP\n.B " << roff_text(names) << "\n" << roff_text(text) << "\n";
    };
    entry("HOME", "Locates ~/.ZAVR/server.conf. When it is unset or empty, the home directory of the account "
                  "in the user database is used.");
    entry("http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY",
          "Proxies for the requests to the service, with libcurl's usual meaning. HTTP_PROXY is honoured "
          "for plain-HTTP addresses only when http_proxy is unset and REQUEST_METHOD is not set (as in a "
          "CGI program, where a client could set it). A failure at the proxy names it, and the doctor names "
          "the proxy a command would use, both as scheme://host:port, never with its user or password.");
    for (const tarvik::config::Setting& setting : tarvik::config::SETTINGS()) {
        // A setting without a variable can't be set from the environment; files_section still
        // lists it.
        if (setting.variable.empty()) continue;
        // The sentence is left open here, without its full stop, because each branch below
        // completes it differently.
        const std::string wins = " Wins over the key \"" + std::string(setting.key) + "\" of ~/.ZAVR/server.conf";
        setting_entry(out, setting.variable, setting,
                      setting.required
                          ? wins + " when it is set and not empty; the file then need not exist. Its value is "
                                   "never printed."
                          : wins + "; a refused value stops the commands that use it.");
    }
    entry("NO_COLOR", "When set to a non-empty value, output carries no colour.");
    entry("TERM", "When it is \"dumb\", output is written as to a file: no colour and no live progress "
                  "display.");
}

void exit_status_section(std::ostream& out) {
    out << ".SH EXIT STATUS\n";
    // The status is a literal of digits and needs no escaping; the text does.
    const auto entry = [&out](const char* status, const std::string& text) {
        out << ".TP\n.B " << status << "\n" << roff_text(text) << "\n";
    };
    entry("0", "The command succeeded, or help was shown.");
    entry("1", "The command failed: a configuration problem, a refusal by the service, an HTTP or network "
               "failure, a local file that could not be read or written, the doctor's FAIL status, or an "
               "upload into a model that does not exist. The reason is written to standard error.");
    entry("2", "A usage error, found before anything was sent: an unknown command or option, a missing or "
               "extra argument, an option without its value, a --chunk-size that is not a whole number or is "
               "below 1048576, or a LOCAL_PATH "
               "that does not exist or cannot be read; also a download for which the service lists no "
               "matching file.");
    // 130 and 143 follow the shell's convention of 128 plus the signal number: 128 + 2 for SIGINT,
    // 128 + 15 for SIGTERM.
    entry("130", "Stopped by Ctrl-C (SIGINT); \"Error: Interrupted\" is written to standard error. The "
                 "progress rows stay as they stopped, and a download's partial files and the parts an upload "
                 "already delivered are kept: running the same command again resumes. A second Ctrl-C while "
                 "the first is being honoured ends the program at once.");
    entry("143", "Stopped by SIGTERM, in the same way as by Ctrl-C.");
}

void examples_section(std::ostream& out, const std::vector<const Command*>& commands) {
    out << ".SH EXAMPLES\n";
    std::set<std::string> shown;
    // Commands first, so that an example shared with a group is captioned
    // by the command it runs.
    for (const bool groups : {false, true}) {
        for (const Command* command : commands) {
            // Hidden commands are passed over before their example is recorded, so they can't keep
            // a visible command from showing the same one.
            if (command->hidden || command->is_group() != groups) continue;
            const std::string example = example_command(command->epilog);
            // insert reports false for a command line already printed, so each example appears
            // once, under the first command that carries it.
            if (example.empty() || !shown.insert(example).second) continue;
            out << ".PP\n";
            if (!command->short_help.empty()) out << roff_text(command->short_help) << "\n";
            out << ".RS\n.nf\n" << roff_text(example) << "\n.fi\n.RE\n";
        }
    }
}

}  // namespace

// The date comes from the caller and not from the clock, so building again with the same arguments
// gives the same page.
std::string man_page(const CommandModel& model, const std::string& date, const std::string& version) {
    // The list holds pointers, not copies; three of the section writers walk it and filter it in
    // their own way.
    const std::vector<const Command*> commands = all_commands(model.root);
    std::ostringstream out;
    // This is a roff comment: it stays in the page's source and doesn't show when the page is
    // displayed.
    out << ".\\\" Generated from tarvik's command tree at build time; edit the program, not this page.\n";
    // .TH reads its arguments by position: title, section, date, source, manual name. Quoting
    // keeps "tarvik 0.1.4" one argument despite its space.
    out << ".TH TARVIK 1 " << roff_argument(date) << " " << roff_argument("tarvik " + version) << " "
        << roff_argument("User Commands") << "\n";
    // Ragged right: justified lines of mixed Chinese and English leave wide gaps.
    out << ".ad l\n";
    // No hyphenation: option names and paths must stay whole.
    out << ".nh\n";
    name_and_synopsis(out, model, commands);
    description(out, model);
    commands_section(out, commands);
    files_section(out);
    environment_section(out);
    exit_status_section(out);
    examples_section(out, commands);
    return out.str();
}

}  // namespace docgen
