/*
 * Turns a failed CLI11 parse into one message and the group or command whose usage applies.
 * explain_usage_error() follows the parsed subcommands from the root to the deepest one, then
 * pairs the words the parser left over with the place where each was left. The first such word
 * decides the message: a misplaced option, an unknown option, an unknown command or a surplus
 * argument. Unknown names get a spelling hint from near_miss(), which compares them with the names
 * that place shows in its help. Errors of other kinds keep the library's own text.
 */
#include "cli/usage_errors.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cli/help_format.hpp"

namespace cli {
namespace {

// Edits (insert, delete, replace, swap two neighbours) between two words.
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The extra
    // row and column stand for the empty prefix, which costs one edit per byte of the other word.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit instead of two replacements: "serach" is at
            // distance 1 from "search". The tests on i and j keep the - 2 indexes from wrapping.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The empty filter asks for the declared subcommands. Without an argument, as in chain(), the same
// method returns those met on the command line.
bool is_group(const CLI::App* app) { return !app->get_subcommands({}).empty(); }

// A lone "-" is an ordinary argument, hence the test on the size.
bool is_option_word(const std::string& word) { return word.size() > 1 && word.front() == '-'; }

// "--serch=qwen" names the option "--serch".
std::string option_name(const std::string& word) { return word.substr(0, word.find('=')); }

// The path from the root to the deepest command that was parsed. It holds at least the root, so
// callers may use back() without a test.
std::vector<const CLI::App*> chain(const CLI::App& root) {
    std::vector<const CLI::App*> apps{&root};
    for (;;) {
        const auto subs = apps.back()->get_subcommands();
        if (subs.empty()) return apps;
        apps.push_back(subs.front());
    }
}

std::vector<std::string> visible_commands(const CLI::App* group) {
    std::vector<std::string> names;
    // CLI11 hides a subcommand whose group name is empty; a hint must not reveal a name the help
    // leaves out.
    for (const CLI::App* sub : group->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::vector<std::string> visible_options(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app->get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
        // CLI11 stores names without their dashes. They are put back because the typed word still
        // has its own, and missing dashes would count as edits.
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
        for (const auto& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

std::string with_hint(std::string message, const std::string& suggestion) {
    if (!suggestion.empty()) message += fmt::format("; did you mean '{}'?", suggestion);
    return message;
}

// Words the parser could not place, in the order typed, each with the group
// or command it was left over at.
std::vector<std::pair<std::string, const CLI::App*>> leftovers(const std::vector<const CLI::App*>& apps,
                                                               const std::vector<std::string>& args) {
    // A multimap, because the same word can be left over more than once, even at different levels.
    std::multimap<std::string, const CLI::App*> pending;
    for (const CLI::App* app : apps) {
        // false means not recursive: each level reports just its own words, so the app stored
        // beside a word is the one that rejected it.
        for (const auto& word : app->remaining(false)) pending.emplace(word, app);
    }
    std::vector<std::pair<std::string, const CLI::App*>> ordered;
    for (const auto& arg : args) {
        const auto found = pending.find(arg);
        if (found == pending.end()) continue;
        ordered.emplace_back(found->first, found->second);
        // Taking the match out lets a repeated argument find the next entry instead of the same
        // one again.
        pending.erase(found);
    }
    for (const auto& [word, app] : pending) ordered.emplace_back(word, app);  // not matched verbatim
    return ordered;
}

std::string quoted_list(const std::vector<std::pair<std::string, const CLI::App*>>& words) {
    std::string text;
    for (const auto& [word, app] : words) text += (text.empty() ? "'" : " '") + word + "'";
    return text;
}

}  // namespace

// Leading dashes take part in the comparison but not in the length test: "-xy" has two letters and
// gives "". A word of dashes alone has length 0, since min() turns npos into the full size.
// Between equally close candidates the earlier one wins.
std::string near_miss(const std::string& typed, const std::vector<std::string>& candidates) {
    // One or two letters ("-x") are too short to be a slip of a longer name.
    if (typed.size() - std::min(typed.find_first_not_of('-'), typed.size()) < 3) return "";
    std::string best;
    // Starts one above the largest distance accepted. "--serch" has 7 bytes, so max(2, 7 / 3) + 1
    // is 3 and one or two edits pass; a word of 12 bytes may be 4 edits away.
    size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const auto& candidate : candidates) {
        const size_t distance = edit_distance(typed, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

UsageReport explain_usage_error(const CLI::ParseError& error, const CLI::App& root,
                                const std::vector<std::string>& args) {
    const std::vector<const CLI::App*> apps = chain(root);
    const CLI::App* chosen = apps.back();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return {chosen, error.what()};

    const auto words = leftovers(apps, args);
    // front() below needs at least one word, so an empty list falls back to the library's text.
    if (words.empty()) return {chosen, error.what()};
    const auto& [first, where] = words.front();
    std::string message;
    if (is_option_word(first)) {
        const std::string name = option_name(first);
        // The option was left over at an outer level although the deepest command declares it, so
        // its position is wrong and not its spelling.
        if (where != chosen && chosen->get_option_no_throw(name) != nullptr) {
            // An option of the command typed before the command's name.
            message = fmt::format("'{}' is an option of '{}' and goes after '{}'", name, full_command_name(chosen),
                                  chosen->get_name());
        } else {
            message = with_hint(fmt::format("'{}' is not an option of '{}'", name, full_command_name(where)),
                                near_miss(name, visible_options(where)));
        }
    } else if (is_group(where)) {
        message = with_hint(fmt::format("there is no command '{}' in '{}'", first, full_command_name(where)),
                            near_miss(first, visible_commands(where)));
    } else {
        message = fmt::format("'{}' is one argument too many for '{}'", first, full_command_name(where));
    }
    if (words.size() > 1) {
        message += fmt::format(" (not used either: {})", quoted_list({words.begin() + 1, words.end()}));
    }
    // Returns the level that rejected the word, which can lie above the deepest command, so that
    // the usage shown fits the message.
    return {where, message};
}

}  // namespace cli
