#pragma once
// Which model paths a run takes: glob patterns as a user writes them for
// .gitignore. `*` matches within one segment, `**` across segments, `?` one
// character (not "/"), `[...]` one of a set (`[!...]` or `[^...]` none of
// it, ranges like `a-z`), `\` takes the next character as itself. A pattern
// without "/" matches the file name at any depth; one with "/" is matched
// against the whole path from the top (a leading "/" only anchors it); one
// that ends with "/" names a directory, and matches every file below it.
//
// Matching runs the pattern as a set of positions over the path, one
// character at a time: linear in the path's length for every pattern, with
// no backtracking however many `**` it holds.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik {

class PathGlob {
public:
    /// The compiled pattern, or nullopt when it is malformed (an empty
    /// pattern, a `[` that never closes, a trailing `\`).
    static std::optional<PathGlob> parse(std::string_view pattern);

    /// Whether `model_path` (no leading "/", "/" between segments) matches.
    bool matches(std::string_view model_path) const;

    /// One step of a compiled pattern.
    struct Token {
        enum class Kind {
            Literal,   // `ch`
            AnyChar,   // `?`
            Set,       // `[...]`: `ranges`, `negated`
            Star,      // `*`: any run within a segment
            AnyPath,   // `**` at the end: any run, "/" included
            DirsAny,   // `**/`: entry to the AnyPath and "/" after it, or past both
        };
        Kind kind = Kind::Literal;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

private:
    std::vector<Token> tokens_;
    bool name_only_ = false;  // matched against the last segment only
};

/// A run's include and exclude lists: a path is taken when it matches some
/// include pattern (any path, with none given) and no exclude pattern.
class PathFilter {
public:
    PathFilter() = default;
    PathFilter(std::vector<PathGlob> include, std::vector<PathGlob> exclude);

    bool takes(std::string_view model_path) const;
    /// Whether any pattern was given: without one every path is taken.
    bool filters() const { return !include_.empty() || !exclude_.empty(); }

private:
    std::vector<PathGlob> include_;
    std::vector<PathGlob> exclude_;
};

/// A comma-separated list of patterns ("*.safetensors, config.json"):
/// white space around each is dropped, empty items are skipped. nullopt
/// when one of them is malformed.
std::optional<std::vector<PathGlob>> parse_path_globs(std::string_view list);

}  // namespace tarvik
