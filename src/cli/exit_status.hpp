#pragma once
// How a run ends becomes its exit status, in this one place: 0 done, 1
// failed, 2 used wrongly, 128 + the signal when a signal stopped it (130
// Ctrl-C, 143 SIGTERM), an ExitRequest's own code. The failure that ends a
// run is reported here too.

#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/command_tree.hpp"

namespace cli {

/// Runs the chosen command's action; a failure that leaves it, of any kind,
/// is reported. Returns the status.
int run_command(const CLI::App* chosen, const Action& action);

/// Reports a usage error the parser found (the usage line of `where`, the
/// hint to its help, then the message); returns the status.
int usage_error_status(const CLI::App* where, std::string_view message);

/// The status of a run that showed help and ran nothing.
int help_status();

/// The final status of a run that ended with `status`, once standard output
/// has been checked: `unwritten`, why it did not take what was printed, is
/// reported as an OutputError and fails a run that had succeeded.
int checked_output_status(int status, const std::optional<std::string>& unwritten);

/// The status of a run a signal stopped; async-signal-safe (the handler of a
/// second signal ends the process with it).
constexpr int signal_status(int signal) noexcept { return 128 + signal; }

}  // namespace cli
