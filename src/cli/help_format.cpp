#include "cli/help_format.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "console/console.hpp"
#include "console/text_layout.hpp"
#include "console/text_safety.hpp"

namespace cli {
namespace {

// Columns to wrap help at: the terminal's width, or 0 (never wrap) when the
// help goes to a pipe or a file, where it stays exactly as written.
size_t help_width() {
    const console::Console& out = console::console();
    return out.terminal().is_terminal ? static_cast<size_t>(std::max(out.width(), 20)) : 0;
}

// Where continuation lines of a help line start: under its text when it is
// indented, under the value when it opens with a short label ("OUTPUT: ",
// "Try / 示例: ").
size_t hanging_indent(std::string_view line, size_t width) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) return 0;
    if (first > 0) return first;
    const size_t label = line.find(": ");
    if (label == std::string_view::npos) return 0;
    const size_t indent = console::display_width(line.substr(0, label + 2));
    return indent <= width / 3 ? indent : 0;
}

// One paragraph wrapped at `width`, continuation lines indented by `indent`.
std::string wrap_paragraph(std::string_view text, size_t indent, size_t width) {
    if (width == 0 || console::display_width(text) <= width) return std::string(text) + "\n";
    indent = std::min(indent, width / 2);
    // The first line is a start of the text; the rest wraps under the indent.
    const std::string first = console::wrap_text(text, width).front();
    std::string_view rest = text.substr(first.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string out = first + "\n";
    if (rest.empty()) return out;
    for (const auto& line : console::wrap_text(rest, width - indent)) out += std::string(indent, ' ') + line + "\n";
    return out;
}

// Every line of a text block wrapped on its own, continuation lines
// indented like the line they continue.
std::string wrap_block(const std::string& text, size_t width) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        out += line.empty() ? "\n" : wrap_paragraph(line, hanging_indent(line, width), width);
    }
    return out;
}

// "  name        help text", the help text wrapped under its own column.
std::string hanging_entry(const std::string& name, const std::string& help, size_t column, size_t width) {
    if (width < 60) column = std::min(column, std::max<size_t>(width / 3, 12));
    std::string out = wrap_paragraph("  " + name, 6, width);
    out.pop_back();  // the newline: the help may follow on the same line
    if (help.empty()) return out + "\n";
    const size_t last_line = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
    const size_t used = console::display_width(std::string_view(out).substr(last_line));
    if (used + 1 > column) {
        out += "\n";
        out += std::string(column, ' ');
    } else {
        out += std::string(column - used, ' ');
    }
    std::istringstream lines(help);
    bool first = true;
    for (std::string line; std::getline(lines, line); first = false) {
        if (!first) out += std::string(column, ' ');
        const auto wrapped = console::wrap_text(line, width > column ? width - column : 2);
        for (size_t i = 0; i < wrapped.size(); ++i) {
            if (i > 0) out += std::string(column, ' ');
            out += wrapped[i] + "\n";
        }
    }
    return out;
}

}  // namespace

std::string full_command_name(const CLI::App* app) {
    std::string name = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return name;
}

std::string usage_line(const CLI::App* app) {
    return HelpFormatter().make_usage(app, "");
}

void HelpFormatter::set_short_help(const CLI::App* command, std::string short_help) {
    short_helps_[command] = std::move(short_help);
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    // The formatter is shared by the whole tree: the root's copy holds every
    // command's short help.
    const auto found = short_helps_.find(sub);
    const std::string help = found != short_helps_.end() ? found->second : "";
    if (const size_t width = help_width(); width != 0) {
        return hanging_entry(sub->get_display_name(true), help, column_width_, width);
    }
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), help, column_width_);
    return out.str();
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
    const size_t width = help_width();
    if (width == 0) return CLI::Formatter::make_option(opt, is_positional);
    return hanging_entry(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt),
                         column_width_, width);
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string text = app->get_description();
    return text.empty() ? "" : wrap_block(text, help_width()) + "\n";
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string) const {
    std::string usage = CLI::Formatter::make_usage(app, full_command_name(app));
    const size_t width = help_width();
    if (width == 0) return usage;
    std::string out;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        out += line.empty() ? "\n" : wrap_paragraph(line, 7, width);  // under the command after "Usage: "
    }
    return out;
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    const std::string footer = app->get_footer();
    return footer.empty() ? "" : wrap_block(footer, help_width());
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
    std::string out;
    if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) out += " " + opt->get_type_name();
    if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
    if (opt->get_required()) out += " REQUIRED";
    return out;
}

std::shared_ptr<HelpFormatter> make_help_formatter() { return std::make_shared<HelpFormatter>(); }

}  // namespace cli
