/*
 * Converts between UTF-8 bytes and code points, and trims white space from either form. One
 * validator, sequence_length, settles what a well-formed sequence is; the strict decoder, the
 * yes-or-no check and the byte trim all step by the length it returns, so they agree on what is
 * valid. Only the decoder turns a rejected sequence into an exception. Nothing is kept between
 * calls, and both trims return views into the caller's storage, which must outlive them.
 */
#include "tarvik/text.hpp"

#include <array>

#include <fmt/format.h>

#include "tarvik/errors.hpp"

namespace tarvik::text {
namespace {

[[noreturn]] void fail(std::string_view bytes, size_t pos, const char* reason) {
    throw DecodingError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                    static_cast<unsigned char>(bytes[pos]), pos, reason));
}

// Length of the valid UTF-8 sequence at text[pos], or 0 when there is none.
size_t sequence_length(std::string_view text, size_t pos, char32_t* out) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        *out = lead;
        return 1;
    }
    size_t length;
    char32_t value;
    char32_t minimum;
    // 0xC0 and 0xC1 could only open overlong forms of ASCII, so they fall through to the 0 below,
    // as stray continuation bytes do.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // never reads past it.
    if (pos + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The bit pattern alone lets bad values through: E0 80 80 gives 0, below the three-byte
    // minimum; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *out = value;
    return length;
}

}  // namespace

std::u32string decode_utf8_strict(std::string_view bytes) {
    std::u32string result;
    // Every code point takes at least one byte, so the byte count is an upper bound and the string
    // never regrows.
    result.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c;
        const size_t length = sequence_length(bytes, pos, &c);
        if (length == 0) {
            const unsigned char lead = static_cast<unsigned char>(bytes[pos]);
            // The lead byte alone picks the wording, and the position reported is the lead's, even
            // when a later byte is the bad one.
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
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // The lead carries the top bits and each following byte six more: U+00E9 becomes C3
            // A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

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
        // An invalid byte ends the trim here, so white space behind it stays.
        if (length == 0 || !is_space(c)) break;
        text.remove_prefix(length);
    }
    // Trailing side: find the start of the last sequence (at most 4 bytes back).
    while (!text.empty()) {
        bool trimmed = false;
        for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
            const size_t start = text.size() - length;
            char32_t c;
            // The sequence must end exactly where the text does. For a final U+3000 (E3 80 80),
            // lengths 1 and 2 start on continuation bytes and give 0, and length 3 matches. For a
            // space followed by a stray 0x80, no length matches and both bytes stay.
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
