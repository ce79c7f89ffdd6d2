/*
 * Compiles glob text into a flat list of tokens and runs that list over a path as a set of live
 * positions. Parsing first rewrites a directory pattern into its `**` form, so matching needs no
 * case for directories. Pattern and path go through the same decoder, so a malformed byte in one
 * equals the same byte in the other. Compiled patterns hold no state of a match, which lets the
 * filter try them on path after path.
 */
#include "tarvik/shared/path_filter.hpp"

#include <algorithm>

namespace tarvik {
namespace {

using Token = PathGlob::Token;
using Kind = Token::Kind;

// One character of UTF-8 text, so that `?` and a set take a whole
// character; a byte that starts no valid sequence stands for itself.
char32_t next_char(std::string_view text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Covers a stray continuation byte as well as a sequence cut short by the end of the text.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return lead;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9, 0xC3 gives 3, and (3 << 6) | 0x29 is 0xE9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            // Only the lead is consumed, so the bytes after it are decoded on their own.
            ++at;
            return lead;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return value;
}

// `[` has been read; reads up to and including the closing `]`.
bool parse_set(std::string_view pattern, size_t& at, Token& token) {
    token.kind = Kind::Set;
    if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
        token.negated = true;
        ++at;
    }
    bool first = true;
    while (at < pattern.size()) {
        // A `]` in first place is a member, not the end: `[]a]` holds `]` and `a`.
        if (pattern[at] == ']' && !first) {
            ++at;
            return true;
        }
        first = false;
        if (pattern[at] == '\\' && ++at == pattern.size()) return false;
        const char32_t low = next_char(pattern, at);
        char32_t high = low;
        // A `-` just before the closing `]` is no range: `[a-]` holds `a` and `-`.
        if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
            ++at;
            if (pattern[at] == '\\' && ++at == pattern.size()) return false;
            high = next_char(pattern, at);
        }
        // A single character is stored as a range of one; a reversed range such as `z-a` holds
        // nothing.
        token.ranges.emplace_back(low, high);
    }
    return false;
}

// A run of stars at `at`: `**` as a whole segment crosses segments, any
// other run is one `*`.
void parse_stars(std::string_view pattern, size_t& at, std::vector<Token>& tokens) {
    const size_t start = at;
    while (at < pattern.size() && pattern[at] == '*') ++at;
    const bool whole_segment =
        at - start == 2 && (start == 0 || pattern[start - 1] == '/') && (at == pattern.size() || pattern[at] == '/');
    if (!whole_segment) {
        tokens.push_back({Kind::Star, 0, false, {}});
    } else if (at == pattern.size()) {
        tokens.push_back({Kind::AnyPath, 0, false, {}});
    } else {
        // Either nothing at all, or any run and then "/": the entry is
        // left before the first character, so the run can never skip "/".
        tokens.push_back({Kind::DirsAny, 0, false, {}});
        tokens.push_back({Kind::AnyPath, 0, false, {}});
        tokens.push_back({Kind::Literal, U'/', false, {}});
        // The "/" is already in the tokens as a Literal, so the parser must not read it again.
        ++at;
    }
}

bool in_set(const Token& token, char32_t c) {
    const bool found = std::any_of(token.ranges.begin(), token.ranges.end(),
                                   [c](const auto& range) { return range.first <= c && c <= range.second; });
    return found != token.negated;
}

// Adds the positions reachable without a character: past a star that
// matches nothing, past `**/` as a whole.
void close_over(const std::vector<Token>& tokens, std::vector<char>& states) {
    // One ascending pass is enough because every jump leads forward. The index i + 3 stays in
    // range because a DirsAny is always pushed together with the two tokens after it.
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!states[i]) continue;
        const Kind kind = tokens[i].kind;
        if (kind == Kind::Star || kind == Kind::AnyPath) states[i + 1] = 1;
        if (kind == Kind::DirsAny) states[i + 1] = states[i + 3] = 1;
    }
}

}  // namespace

std::optional<PathGlob> PathGlob::parse(std::string_view pattern) {
    PathGlob glob;
    // Decided on the pattern as written, before its slashes are stripped: `/a.txt` is therefore
    // held to the top level, while `a.txt` matches at any depth.
    glob.name_only_ = pattern.find('/') == std::string_view::npos;
    std::string text(pattern);
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
    if (!text.empty() && text.back() == '/') {
        // A directory: every file below it, at any depth when nothing but
        // the trailing "/" placed it.
        while (!text.empty() && text.back() == '/') text.pop_back();
        if (text.empty()) return std::nullopt;
        const bool anywhere = text.find('/') == std::string::npos && pattern.front() != '/';
        text = (anywhere ? "**/" : "") + text + "/**";
    }
    if (text.empty()) return std::nullopt;
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '*') {
            parse_stars(text, at, glob.tokens_);
            continue;
        }
        Token token;
        ++at;
        if (c == '?') {
            token.kind = Kind::AnyChar;
        } else if (c == '[') {
            if (!parse_set(text, at, token)) return std::nullopt;
        } else {
            if (c == '\\' && at == text.size()) return std::nullopt;
            // After a backslash `at` is already on the escaped character; otherwise it steps back,
            // so that next_char sees the character from its lead byte.
            if (c != '\\') --at;
            token.ch = next_char(text, at);
        }
        glob.tokens_.push_back(std::move(token));
    }
    return glob;
}

bool PathGlob::matches(std::string_view model_path) const {
    if (name_only_) {
        const size_t slash = model_path.rfind('/');
        if (slash != std::string_view::npos) model_path.remove_prefix(slash + 1);
    }
    // Positions 0..n of the pattern (n: matched whole).
    std::vector<char> states(tokens_.size() + 1, 0);
    std::vector<char> next(states.size(), 0);
    states[0] = 1;
    close_over(tokens_, states);
    size_t at = 0;
    while (at < model_path.size()) {
        const char32_t c = next_char(model_path, at);
        // `next` still holds an older step's positions after the swap, and one left over would be
        // a false match.
        std::fill(next.begin(), next.end(), 0);
        bool alive = false;
        for (size_t i = 0; i < tokens_.size(); ++i) {
            if (!states[i]) continue;
            const Token& token = tokens_[i];
            bool advance = false;
            bool stay = false;
            switch (token.kind) {
                case Kind::Literal: advance = c == token.ch; break;
                case Kind::AnyChar: advance = c != U'/'; break;
                case Kind::Set: advance = c != U'/' && in_set(token, c); break;
                case Kind::Star: stay = c != U'/'; break;
                case Kind::AnyPath: stay = true; break;
                case Kind::DirsAny: break;  // only ever left before a character
            }
            if (advance) next[i + 1] = 1;
            if (stay) next[i] = 1;
            alive = alive || advance || stay;
        }
        // With no live position left, no later character can bring one back.
        if (!alive) return false;
        close_over(tokens_, next);
        states.swap(next);
    }
    // Only the position past the last token counts: a pattern that matched just a beginning of the
    // path fails.
    return states[tokens_.size()] != 0;
}

PathFilter::PathFilter(std::vector<PathGlob> include, std::vector<PathGlob> exclude)
    : include_(std::move(include)), exclude_(std::move(exclude)) {}

// An exclude match wins over any include match.
bool PathFilter::takes(std::string_view model_path) const {
    const auto matched = [model_path](const PathGlob& glob) { return glob.matches(model_path); };
    if (!include_.empty() && std::none_of(include_.begin(), include_.end(), matched)) return false;
    return std::none_of(exclude_.begin(), exclude_.end(), matched);
}

std::optional<std::vector<PathGlob>> parse_path_globs(std::string_view list) {
    std::vector<PathGlob> globs;
    while (true) {
        // Commas split the list before any glob syntax is read, so `[a,b]` falls into `[a` and
        // `b]`, and the unclosed set makes the whole list malformed.
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        const size_t first = item.find_first_not_of(" \t");
        item = first == std::string_view::npos ? std::string_view() : item.substr(first);
        // For an empty item the search gives npos, and npos + 1 wraps to 0, which keeps the item
        // empty.
        item = item.substr(0, item.find_last_not_of(" \t") + 1);
        if (!item.empty()) {
            std::optional<PathGlob> glob = PathGlob::parse(item);
            if (!glob) return std::nullopt;
            globs.push_back(std::move(*glob));
        }
        if (comma == std::string_view::npos) return globs;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace tarvik
