/*
 * Checks, quotes and joins strings for generated scripts. Bytes outside ASCII fail plain_word but
 * pass through single_quoted unchanged.
 */
#include "docgen/shell_words.hpp"

#include <stdexcept>

namespace docgen {

// Returns the argument itself, so the reference lives only as long as name.
const std::string& plain_word(const std::string& name) {
    if (name.empty()) throw std::logic_error("empty name in the command tree");
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (!plain) throw std::logic_error("name not usable in a shell script: " + name);
    }
    return name;
}

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Single quotes allow no escapes, so this closes them, adds an escaped quote and
            // reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace docgen
