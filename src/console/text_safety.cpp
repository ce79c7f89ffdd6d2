#include "console/text_safety.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

namespace console {

bool is_unsafe_for_terminal(char32_t c) {
    return c < 0x20 || c == 0x7F ||                      // C0 controls and DEL
           (c >= 0x80 && c <= 0x9F) ||                   // C1 controls (CSI, NEL...)
           c == 0x2028 || c == 0x2029 ||                 // line and paragraph separators
           c == 0x061C || c == 0x200E || c == 0x200F ||  // bidirectional marks
           (c >= 0x202A && c <= 0x202E) ||               // bidirectional embeddings, overrides
           (c >= 0x2066 && c <= 0x2069);                 // bidirectional isolates
}

namespace {

// Printable ASCII: nothing to escape, one column per byte. Most names are
// this, and the progress rows describe every file (50,000 of them at times).
bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;  // char may be signed: bytes above 0x7F are negative
    }
    return true;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_newlines) {
    if (printable_ascii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t pos = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (pos < size) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (length <= 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(bytes[pos]));
            ++pos;
            continue;
        }
        const auto cp = static_cast<char32_t>(c);
        if (!is_unsafe_for_terminal(cp) || (cp == '\n' && keep_newlines)) {
            out.append(text.substr(static_cast<size_t>(pos), static_cast<size_t>(length)));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
        pos += length;
    }
    return out;
}

size_t display_width(std::string_view utf8) {
    if (printable_ascii(utf8)) return utf8.size();
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    const auto size = static_cast<utf8proc_ssize_t>(utf8.size());
    utf8proc_ssize_t pos = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    size_t total = 0;
    int cluster_width = 0;
    while (pos < size) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (length <= 0) {  // a stray byte: shown as one replacement column
            length = 1;
            c = 0xFFFD;
        }
        const bool new_cluster = previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state);
        if (new_cluster) {
            total += static_cast<size_t>(cluster_width);
            cluster_width = 0;
        }
        // A cluster is as wide as its first visible character (emoji with
        // skin-tone modifiers would otherwise count 4).
        if (cluster_width == 0) cluster_width = utf8proc_charwidth(c);
        previous = c;
        pos += length;
    }
    return total + static_cast<size_t>(cluster_width);
}

}  // namespace console
