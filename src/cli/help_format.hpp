#pragma once
// Help screens: a group lists each member with its short help, while the
// member's own screen opens with its full help.

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace cli {

void set_short_help(const CLI::App* command, const char* short_help);
/// The text beside a member where its group lists it; empty when it has none.
std::string short_help(const CLI::App* command);
std::shared_ptr<CLI::Formatter> make_help_formatter();
/// "tarvik models upload"
std::string full_command_name(const CLI::App* app);
/// "Usage: tarvik models upload [OPTIONS] MODEL_NAME LOCAL_PATH\n"
std::string usage_line(const CLI::App* app);

}  // namespace cli
