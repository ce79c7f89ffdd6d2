#pragma once
// Usage errors in words a user can act on: what is wrong, in the order it
// was typed, with the near miss when there is one.

#include <string>

#include <CLI/CLI.hpp>

namespace cli {

struct UsageReport {
    const CLI::App* where;  // the group or command whose usage applies
    std::string message;    // the text after "Error: "
};

/// Explains a parse error of `root` on the command line `args` (program
/// name excluded). Parse state is read from the tree after the failure.
UsageReport explain_usage_error(const CLI::ParseError& error, const CLI::App& root,
                                const std::vector<std::string>& args);

/// The candidate closest to `typed` (a few edits at most, never for one or
/// two letters), or "" when none is near enough.
std::string near_miss(const std::string& typed, const std::vector<std::string>& candidates);

}  // namespace cli
