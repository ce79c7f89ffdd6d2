#pragma once
// How the end of a command becomes the exit status: 0 done, 1 failed, 2 used
// wrongly, 128 + the signal when a signal stopped it (130 Ctrl-C, 143
// SIGTERM). Failures are reported here, in one place.

#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/command_tree.hpp"

namespace cli {

/// Runs the chosen command's action and maps how it ended to the status.
int run_command(const CLI::App* chosen, const Action& action);

/// A usage error on stderr: the usage line of `where`, the hint to its help,
/// then the message.
void report_usage_error(const CLI::App* where, std::string_view message);

}  // namespace cli
