#pragma once
// The command tree and the program's entry: parsing, dispatch, and how the
// end of a command becomes the exit status (0, 1 or 2).

namespace cli {

inline constexpr const char* HELP_OPTION_NAMES = "-h,--help";

/// Runs the root group on the process's arguments; returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace cli
