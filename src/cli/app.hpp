#pragma once
// The command tree and the program's entry: parsing, dispatch, and how the
// end of a command becomes the exit status (0, 1 or 2).

#include <functional>

namespace CLI {
class App;
}

namespace cli {

inline constexpr const char* HELP_OPTION_NAMES = "-h,--help";

/// Runs the root group on the process's arguments; returns the exit status.
int run(int argc, const char* const* argv);

/// Builds the command tree without parsing or running anything and hands its
/// root to `use`; the build-time generators of the manual page and the shell
/// completion read the tree through it.
void with_command_tree(const std::function<void(const CLI::App& root)>& use);

}  // namespace cli
