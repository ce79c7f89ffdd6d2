/*
 * Runs the built binary with --help and parses the printed text into HelpScreen records. The walk
 * starts at the root and follows the names listed under "Subcommands:", running the binary once
 * per screen. A help run that exits non-zero throws, which ends the whole walk.
 */
#include "support/help_screens.hpp"

#include <stdexcept>

#include "support/run_binary.hpp"
#include "support/text_checks.hpp"

namespace testing_support {
namespace {

// "  -c,--chunk-size INTEGER  Part size" -> "-c,--chunk-size"; continuation
// lines (indented further) give nothing.
std::string entry_name(const std::string& line) {
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') return "";
    // A line with nothing after the name has no second space; find then gives npos, and substr
    // simply takes the rest.
    return line.substr(2, line.find(' ', 2) - 2);
}

HelpScreen read_screen(const std::vector<std::string>& path) {
    std::vector<std::string> args = path;
    args.push_back("--help");
    const RunResult run = run_tarvik(args);
    if (run.status != 0) throw std::runtime_error("help screen failed: " + joined(args) + "\n" + run.err);
    HelpScreen screen;
    screen.path = path;
    screen.text = run.out;
    const std::vector<std::string> lines = lines_of(run.out);
    std::string section;
    bool before_usage = true;
    for (const std::string& line : lines) {
        if (line.rfind("Usage: ", 0) == 0) {
            screen.usage = line.substr(7);
            before_usage = false;
            continue;
        }
        // Text counts as description until the usage line appears, whatever its indentation.
        if (before_usage) {
            screen.description += line + "\n";
            continue;
        }
        if (line.empty()) {
            // A blank line closes the section, so indented text after it is ignored until the next
            // known heading.
            section.clear();
        } else if (line == "Positionals:" || line == "Options:" || line == "Subcommands:") {
            section = line;
        } else if (const std::string name = entry_name(line); !name.empty() && !section.empty()) {
            if (section == "Positionals:") {
                screen.positionals.push_back(name);
            } else if (section == "Subcommands:") {
                screen.members.push_back(name);
            } else {
                // Splits the spellings at commas: "-c,--chunk-size" has 15 characters, so it gives
                // "-c" with start 3, then "--chunk-size" with start 16, which ends the loop.
                for (size_t start = 0; start <= name.size();) {
                    const size_t comma = std::min(name.find(',', start), name.size());
                    screen.options.push_back(name.substr(start, comma - start));
                    start = comma + 1;
                }
            }
        }
    }
    while (!screen.description.empty() && screen.description.back() == '\n') screen.description.pop_back();
    if (!lines.empty()) screen.epilog = lines.back();
    return screen;
}

}  // namespace

std::vector<HelpScreen> walk_help_screens() {
    std::vector<HelpScreen> screens{read_screen({})};
    for (size_t i = 0; i < screens.size(); ++i) {
        // The loop runs over a copy of the members because push_back may reallocate screens and
        // leave a reference into it dangling. Appending while the index advances also puts parents
        // before their members.
        for (const std::string& member : std::vector<std::string>(screens[i].members)) {
            std::vector<std::string> path = screens[i].path;
            path.push_back(member);
            screens.push_back(read_screen(path));
        }
    }
    return screens;
}

}  // namespace testing_support
