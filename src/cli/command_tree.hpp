#pragma once
// The command tree: every group and command with its parameters, help texts
// and the action it runs.

#include <functional>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

namespace cli {

inline constexpr const char* HELP_OPTION_NAMES = "-h,--help";

using Action = std::function<void()>;

struct CommandTree {
    CommandTree();

    CLI::App app;
    /// What each command runs; groups have no entry.
    std::map<const CLI::App*, Action> actions;

    /// The deepest group or command named on the parsed command line.
    CLI::App* selected();
};

/// The whole tree, ready to parse. The parameters live as long as the tree.
std::unique_ptr<CommandTree> build_command_tree();

}  // namespace cli
