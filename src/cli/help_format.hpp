#pragma once
// Help screens: a group lists each member with its short help, while the
// member's own screen opens with its full help.

#include <memory>

#include <CLI/CLI.hpp>

namespace cli {

void set_short_help(const CLI::App* command, const char* short_help);
std::shared_ptr<CLI::Formatter> make_help_formatter();

}  // namespace cli
