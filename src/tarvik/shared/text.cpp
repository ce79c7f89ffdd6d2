/*
 * Converts between UTF-8 and code points and strips Unicode white space, with one helper deciding
 * what counts as a valid sequence. Its 0 becomes an exception in strict decoding, false in the
 * plain check, and the point where trimming stops. The trims return views into the caller's text,
 * which must outlive them.
 */
#include "tarvik/shared/text.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik::text {
namespace {

[[noreturn]] void fail(std::string_view bytes, size_t pos, const char* reason) {
    throw DecodingError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                    static_cast<unsigned char>(bytes[pos]), pos, reason));
}

// Length of the valid UTF-8 sequence at text[pos], or 0 when there is none.
// utf8proc refuses overlong forms, encoded surrogates and values above
// U+10FFFF.
size_t sequence_length(std::string_view text, size_t pos, char32_t* out) {
    utf8proc_int32_t value = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos,
                         static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
    // `*out` stays unset here, so callers must test the length before they use the character.
    if (length <= 0) return 0;
    *out = static_cast<char32_t>(value);
    return static_cast<size_t>(length);
}

}  // namespace

std::u32string decode_utf8_strict(std::string_view bytes) {
    std::u32string result;
    // Each sequence takes at least one byte, so the byte count is an upper bound on the
    // characters.
    result.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c;
        const size_t length = sequence_length(bytes, pos, &c);
        if (length == 0) {
            const unsigned char lead = static_cast<unsigned char>(bytes[pos]);
            // C0, C1 and F5 upwards can start no valid sequence. A stray 0x80 is thus an invalid
            // start byte, while E4 B8 cut off at the end is reported at E4 as an invalid
            // continuation.
            const bool starts_sequence = lead >= 0xC2 && lead <= 0xF4;
            fail(bytes, pos, starts_sequence ? "invalid continuation byte" : "invalid start byte");
        }
        result.push_back(c);
        pos += length;
    }
    return result;
}

bool is_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c;
        const size_t length = sequence_length(bytes, pos, &c);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    utf8proc_uint8_t buffer[4];
    for (const char32_t c : text) {
        // A value above U+10FFFF gives length 0 and adds nothing to the text.
        const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    }
    return out;
}

// The zero-width space U+200B lies just outside the 2000 to 200A range and is not trimmed.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_utf8(std::string_view text) {
    // Leading side: decode one sequence at a time.
    while (!text.empty()) {
        char32_t c;
        const size_t length = sequence_length(text, 0, &c);
        // A malformed byte ends the trimming and stays in the text.
        if (length == 0 || !is_space(c)) break;
        text.remove_prefix(length);
    }
    // Trailing side: find the start of the last sequence (at most 4 bytes back).
    while (!text.empty()) {
        bool trimmed = false;
        for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
            const size_t start = text.size() - length;
            char32_t c;
            // The sequence must reach exactly to the end of the text. For U+3000 (E3 80 80),
            // lengths 1 and 2 start on a continuation byte and fail, and length 3 fits.
            if (sequence_length(text, start, &c) == length) {
                if (is_space(c)) {
                    text.remove_suffix(length);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) break;
    }
    return text;
}

}  // namespace tarvik::text
