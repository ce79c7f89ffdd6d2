#include "cli/help_format.hpp"

#include <map>
#include <sstream>
#include <string>

namespace cli {
namespace {

std::map<const CLI::App*, std::string>& short_helps() {
    static std::map<const CLI::App*, std::string> table;
    return table;
}

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* sub) const override {
        const auto found = short_helps().find(sub);
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 found != short_helps().end() ? found->second : "", column_width_);
        return out.str();
    }

    // A blank line between the help text and the usage line.
    std::string make_description(const CLI::App* app) const override {
        const std::string text = app->get_description();
        return text.empty() ? "" : text + "\n\n";
    }

    // The usage line names the whole command ("tarvik models upload").
    std::string make_usage(const CLI::App* app, std::string) const override {
        return CLI::Formatter::make_usage(app, full_command_name(app));
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) out += " " + opt->get_type_name();
        if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
        if (opt->get_required()) out += " REQUIRED";
        return out;
    }
};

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

void set_short_help(const CLI::App* command, const char* short_help) { short_helps()[command] = short_help; }

std::shared_ptr<CLI::Formatter> make_help_formatter() { return std::make_shared<HelpFormatter>(); }

}  // namespace cli
