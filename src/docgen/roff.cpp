#include "docgen/roff.hpp"

#include <utf8proc.h>

namespace docgen {

namespace {

struct Character {
    std::string_view bytes;
    utf8proc_int32_t code = -1;  // -1: not UTF-8, passed through as a byte
};

Character character_at(std::string_view text, size_t at) {
    utf8proc_int32_t code = -1;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    if (length <= 0) return {text.substr(at, 1), -1};
    return {text.substr(at, static_cast<size_t>(length)), code};
}

bool is_wide(utf8proc_int32_t code) { return code > 0 && utf8proc_charwidth(code) == 2; }

// Full-width punctuation that must not begin a line ("、", "。", "，", "）").
bool is_closing_punctuation(utf8proc_int32_t code) {
    if (!is_wide(code)) return false;
    const utf8proc_category_t category = utf8proc_category(code);
    return category == UTF8PROC_CATEGORY_PO || category == UTF8PROC_CATEGORY_PE || category == UTF8PROC_CATEGORY_PF;
}

// Full-width punctuation that must not end a line ("（", "「").
bool is_opening_punctuation(utf8proc_int32_t code) {
    if (!is_wide(code)) return false;
    const utf8proc_category_t category = utf8proc_category(code);
    return category == UTF8PROC_CATEGORY_PS || category == UTF8PROC_CATEGORY_PI;
}

}  // namespace

std::string roff_text(std::string_view text) {
    std::string out;
    if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
    size_t at = 0;
    while (at < text.size()) {
        const Character current = character_at(text, at);
        at += current.bytes.size();
        if (current.bytes == "\\") {
            out += "\\e";
        } else if (current.bytes == "-") {
            out += "\\-";
        } else {
            out += current.bytes;
            // A break point after a wide character, unless it opens a bracket
            // or punctuation follows that belongs at the end of this line.
            if (is_wide(current.code) && !is_opening_punctuation(current.code) && at < text.size() &&
                !is_closing_punctuation(character_at(text, at).code)) {
                out += "\\:";
            }
        }
    }
    return out;
}

std::string roff_argument(std::string_view text) {
    std::string out = "\"";
    for (const char c : roff_text(text)) {
        if (c == '"') {
            out += "\\(dq";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace docgen
