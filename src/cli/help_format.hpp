#pragma once
// Help screens: a group lists each member with its short help, while the
// member's own screen opens with its full help.

#include <map>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace cli {

/// The help screens of the whole tree (subcommands inherit the root's).
class HelpFormatter : public CLI::Formatter {
public:
    /// What a group's screen shows beside `command`.
    void set_short_help(const CLI::App* command, std::string short_help);

    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_option(const CLI::Option* opt, bool is_positional) const override;
    // A blank line between the help text and the usage line.
    std::string make_description(const CLI::App* app) const override;
    // The usage line names the whole command ("tarvik models upload").
    std::string make_usage(const CLI::App* app, std::string) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_option_opts(const CLI::Option* opt) const override;

private:
    std::map<const CLI::App*, std::string> short_helps_;
};

std::shared_ptr<HelpFormatter> make_help_formatter();
/// "tarvik models upload"
std::string full_command_name(const CLI::App* app);
/// "Usage: tarvik models upload [OPTIONS] MODEL_NAME LOCAL_PATH\n"
std::string usage_line(const CLI::App* app);

}  // namespace cli
