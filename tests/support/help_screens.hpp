#pragma once
// The command tree as the built binary's help screens show it, for tests
// that compare other views of the tree (manual page, completion) with it.

#include <string>
#include <vector>

namespace testing_support {

struct HelpScreen {
    std::vector<std::string> path;  // {"models", "upload"}; the root: {}
    std::string text;               // the whole screen
    std::string description;        // what stands above the usage line
    std::string usage;              // "tarvik models upload [OPTIONS] MODEL_NAME LOCAL_PATH"
    std::vector<std::string> positionals;  // "MODEL_NAME"
    std::vector<std::string> options;      // "-r", "--remote-path" (the help flag too)
    std::vector<std::string> members;      // listed group members: "list", "detail"
    std::string epilog;                    // the last line: "Try / 示例: ..."
};

/// Every screen reachable from `tarvik --help` through the listed members,
/// parents before their members.
std::vector<HelpScreen> walk_help_screens();

}  // namespace testing_support
