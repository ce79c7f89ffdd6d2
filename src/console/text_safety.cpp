#include "console/text_safety.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

namespace console {
namespace {

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_newlines) {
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
        if (c == '\n' && keep_newlines) {
            out += '\n';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(static_cast<char32_t>(c))) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(static_cast<size_t>(pos), static_cast<size_t>(length)));
        }
        pos += length;
    }
    return out;
}

size_t display_width(std::string_view utf8) {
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
