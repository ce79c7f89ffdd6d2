// The generated manual page tarvik(1) against the built binary's help
// screens: every command, argument and option, with the same texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/help_screens.hpp"
#include "support/run_binary.hpp"
#include "support/text_checks.hpp"
#include "tarvik/config/setting_table.hpp"
#include "tarvik/config/version.hpp"

using namespace testing_support;

namespace {

// The page's source with the roff escapes that the generator writes taken
// out again, so that its text compares with the help screens.
std::string page_text() {
    const std::string roff = read_file(TARVIK_MAN_PAGE);
    std::string text;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] != '\\' || i + 1 == roff.size()) {
            text += roff[i];
            continue;
        }
        // The increment uses up the character after the backslash, so the loop goes on behind the
        // whole escape. For example, `\-\-debug` comes out as `--debug`.
        const char next = roff[++i];
        if (next == '-') {
            text += '-';
        } else if (next == 'e') {
            text += '\\';
        } else if (next == 'f') {
            // Skips the one-letter font name, so `\fBname\fR` yields `name`. Only single letters
            // are handled: of a longer form such as `\f(CW`, the letters `CW` would stay in the
            // text.
            ++i;  // \fB, \fR, \fI
        } else if (next == '(' && roff.compare(i + 1, 2, "dq") == 0) {
            // Here i stands on the parenthesis, and two more steps pass the letters, so
            // `\(dqkey\(dq` yields `"key"`. Another two-letter name would lose its backslash and
            // parenthesis but keep its letters.
            text += '"';
            i += 2;
        }  // \: and \& stand for nothing
    }
    return text;
}

// The part of the page about one command: from its heading to the next.
std::string section_of(const std::string& page, const std::string& usage) {
    // The quotes and the newline pin the whole heading line, so a usage that merely begins another
    // command's usage does not match that command's heading.
    const std::string heading = ".SS \"" + usage + "\"\n";
    const size_t start = page.find(heading);
    // An empty string means that the heading is missing. A section that was found is never empty,
    // because it starts with its own heading, and the caller relies on that difference.
    if (start == std::string::npos) return "";
    // `.S` covers both `.SS` and `.SH`, so the last command of a group ends at the next main
    // section instead of running into it.
    const size_t end = page.find("\n.S", start + heading.size());
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// An option counts as named when it opens a `.TP` entry or follows a comma there with no space
// between. The character required after it keeps a name from matching a longer one: `--all` is not
// found in `--all-files`. An entry `-v,--version TEXT` satisfies both spellings, `-v` by the comma
// behind it and `--version` by the comma before it.
bool names_option(const std::string& section, const std::string& option) {
    return contains(section, ".TP\n" + option + " ") || contains(section, ".TP\n" + option + ",") ||
           contains(section, "," + option + " ") || contains(section, "," + option + "\n") ||
           contains(section, ".TP\n" + option + "\n");
}

}  // namespace

TEST(ManualPage, DescribesEveryCommandWithTheTextsOfItsHelpScreen) {
    const std::string page = page_text();
    for (const HelpScreen& screen : walk_help_screens()) {
        const std::string where = joined(screen.path);
        // The root screen, whose path is empty, is checked through the NAME line alone and never
        // looked up as a section.
        if (screen.path.empty()) {
            EXPECT_TRUE(contains(page, ".SH NAME\ntarvik - " + screen.description + "\n")) << page;
            continue;
        }
        const std::string section = section_of(page, screen.usage);
        // Stops the test at the first missing section, since the checks below would only repeat
        // that failure against an empty text.
        ASSERT_FALSE(section.empty()) << "no section headed \"" << screen.usage << "\" for " << where;
        // Descriptions are compared line by line, so the page may set formatting requests between
        // paragraphs. Blank lines have no counterpart to look for.
        for (const auto& line : lines_of(screen.description)) {
            EXPECT_TRUE(line.empty() || contains(section, "\n" + line + "\n")) << where << ": " << line;
        }
        for (const auto& argument : screen.positionals) {
            // The space after the name keeps an argument from matching a longer one that begins
            // the same way.
            EXPECT_TRUE(contains(section, ".TP\n" + argument + " ")) << where << ": " << argument;
        }
        for (const auto& option : screen.options) {
            if (option == "-h" || option == "--help") continue;  // one entry for the whole program
            EXPECT_TRUE(names_option(section, option)) << where << ": " << option;
        }
        for (const auto& member : screen.members) {
            EXPECT_TRUE(contains(section, ".TP\n" + member + "\n")) << where << ": " << member;
        }
        EXPECT_TRUE(contains(section, "\n" + screen.epilog + "\n")) << where;
        // Screens with members are groups, which need no synopsis line. For the others the usage
        // must stand on a line of its own. The section heading cannot satisfy that search, because
        // there the usage follows `.SS "`.
        if (!screen.members.empty()) continue;
        EXPECT_TRUE(contains(page, ".SH SYNOPSIS\n.nf\n") && contains(page, "\n" + screen.usage + "\n")) << where;
    }
    // Makes up for the help option that the loop skips in each command.
    EXPECT_TRUE(contains(page, ".TP\n-h, --help\nShow this message and exit."));
}

TEST(ManualPage, LeavesOutWhatTheHelpScreensHide) {
    const std::string page = page_text();
    // Searches for absence depend on page_text: with the hyphens still written as `\-`, this text
    // would not be found even if the page had it.
    EXPECT_FALSE(contains(page, "--debug"));
    EXPECT_FALSE(contains(page, "tarvik config"));
    EXPECT_FALSE(contains(page, "alias of doctor"));
}

// The program has no option that prints its version: the page offers none
// at the root (--version is only the model version of detail and download)
// and carries the version in its footer alone.
TEST(ManualPage, OffersNoVersionOptionOfTheProgram) {
    const std::string page = page_text();
    const size_t options = page.find(".SH OPTIONS\n");
    // Must hold before the substr below, which throws when it starts at npos.
    ASSERT_NE(options, std::string::npos);
    // Searching from one past the heading finds the next main section. If there is none, the
    // length is larger than what remains and substr cuts it to the end of the page.
    const std::string section = page.substr(options, page.find("\n.SH ", options + 1) - options);
    EXPECT_FALSE(contains(section, "--version")) << section;
    EXPECT_FALSE(contains(section, "-V")) << section;
    EXPECT_FALSE(contains(page, "Show the version"));
    const std::string version(tarvik::PACKAGE_VERSION);
    size_t shown = 0;
    for (size_t at = page.find(version); at != std::string::npos; at = page.find(version, at + 1)) ++shown;
    EXPECT_EQ(shown, 1u) << "the version belongs in the footer only";
    // The offset 8 is the opening quote plus the seven characters of `tarvik ` with its space. As
    // the version occurs once, its first position must be the one inside this quoted text.
    EXPECT_EQ(page.find(version), page.find("\"tarvik " + version + "\"") + 8);
}

TEST(ManualPage, NamesTheConfigurationFileEnvironmentExitStatusesAndVersion) {
    const std::string page = page_text();
    // An unknown section gives an empty string, so a missing heading shows up as failed checks
    // that name the text, not as an exception from substr.
    const auto section = [&page](const std::string& name) {
        const size_t start = page.find(".SH " + name + "\n");
        if (start == std::string::npos) return std::string();
        return page.substr(start, page.find("\n.SH ", start + 1) - start);
    };
    EXPECT_TRUE(contains(section("FILES"), "~/.ZAVR/server.conf"));
    EXPECT_TRUE(contains(section("FILES"), "apikey=your-api-key"));
    for (const char* variable : {"HOME", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "NO_COLOR", "TERM"}) {
        EXPECT_TRUE(contains(section("ENVIRONMENT"), variable)) << variable;
    }
    for (const char* status : {"0", "1", "2", "130", "143"}) {
        // The newline after the number matters: without it the entry for 130 would also satisfy
        // the search for 1.
        EXPECT_TRUE(contains(section("EXIT STATUS"), std::string(".TP\n.B ") + status + "\n")) << status;
    }
    EXPECT_TRUE(contains(section("EXAMPLES"), "\ntarvik models upload qwen-asr ./config.json --remote-path configs/config.json\n"));
    EXPECT_TRUE(contains(page, "\"tarvik " + std::string(tarvik::PACKAGE_VERSION) + "\""));
}

TEST(ManualPage, ListsEverySettingUnderItsKeyAndItsVariable) {
    const std::string page = page_text();
    const auto section = [&page](const std::string& name) {
        const size_t start = page.find(".SH " + name + "\n");
        if (start == std::string::npos) return std::string();
        return page.substr(start, page.find("\n.SH ", start + 1) - start);
    };
    const std::string files = section("FILES");
    const std::string environment = section("ENVIRONMENT");
    // The rows come from the program's own table, so a new setting is checked here without a
    // change to this test.
    for (const tarvik::config::Setting& row : tarvik::config::SETTINGS()) {
        const std::string key = std::string(row.key);
        const std::string allowed = "Accepted: " + row.rule.allowed();
        const std::string described = std::string(row.description);
        // roff_text breaks lines of Chinese with "\:", which page_text drops.
        const size_t entry = files.find(".TP\n.B " + key + "\n");
        ASSERT_NE(entry, std::string::npos) << key << files;
        // The entry runs to the next `.TP`, which keeps a neighbour's default or accepted values
        // from satisfying the checks below. The last entry runs to the end of the section.
        const std::string text = files.substr(entry, files.find(".TP", entry + 1) - entry);
        // Only the part ahead of the first ` / ` is looked for. A description without that
        // separator is compared whole, since find then gives npos.
        EXPECT_TRUE(contains(text, described.substr(0, described.find(" / ")))) << key << text;
        EXPECT_TRUE(contains(text, allowed)) << key << text;
        // The display text wins over the raw default when a row has both. For a required setting
        // neither is used.
        const std::string_view default_shown = row.default_text.empty() ? row.default_value : row.default_text;
        EXPECT_TRUE(contains(text, row.required ? "Default: none (required)."
                                                : "Default: " + std::string(default_shown) + "."))
            << key << text;
        if (row.variable.empty()) continue;
        const std::string variable = std::string(row.variable);
        EXPECT_TRUE(contains(text, variable)) << key << text;
        const size_t variable_entry = environment.find(".TP\n.B " + variable + "\n");
        ASSERT_NE(variable_entry, std::string::npos) << variable << environment;
        const std::string variable_text =
            environment.substr(variable_entry, environment.find(".TP", variable_entry + 1) - variable_entry);
        EXPECT_TRUE(contains(variable_text, allowed)) << variable_text;
        // The variable's entry has to point back to the key it stands for, in quotes.
        EXPECT_TRUE(contains(variable_text, "\"" + key + "\"")) << variable_text;
    }
    EXPECT_FALSE(contains(files, "other keys are ignored"));
}

TEST(ManualPage, RendersWithoutFormatterWarnings) {
    if (::access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
    // `-l` takes a file path instead of a page name, and `-Z` leaves out the final output stage.
    // Locale and width are fixed so that line breaking, and with it the warnings, does not depend
    // on the machine.
    const RunResult run = run_tarvik({"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", TARVIK_MAN_PAGE},
                                     {.env = {{"LANG", "C.UTF-8"}, {"MANWIDTH", "80"}}, .binary = "/usr/bin/man"});
    EXPECT_EQ(run.status, 0);
    // This is the check for warnings: they go to standard error and need not change the exit
    // status.
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(run.out.empty());
}
