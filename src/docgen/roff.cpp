#include "docgen/roff.hpp"

#include <utf8proc.h>

namespace docgen {

std::string roff_text(std::string_view text) {
    std::string out;
    if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
    size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t code = 0;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
        utf8proc_ssize_t length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
        if (length <= 0) length = 1;  // not UTF-8: pass the byte through
        const std::string_view piece = text.substr(at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        if (piece == "\\") {
            out += "\\e";
        } else if (piece == "-") {
            out += "\\-";
        } else {
            out += piece;
            if (code > 0 && utf8proc_charwidth(code) == 2) out += "\\:";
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
