#pragma once
// Unicode helpers shared by the configuration reader and the path rules.

#include <string>
#include <string_view>

namespace tarvik::text {

/// Strict UTF-8 decoding: malformed sequences, overlong forms, encoded
/// surrogates and values above U+10FFFF throw DecodingError.
std::u32string decode_utf8_strict(std::string_view bytes);

/// Whether decode_utf8_strict would accept the bytes.
bool is_utf8(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

/// White space as the configuration and model path rules define it: tab,
/// LF, VT, FF, CR, U+001C..U+001F, space, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

std::u32string_view trim(std::u32string_view text);

/// The same trim on UTF-8 bytes; bytes that are not valid UTF-8 are kept.
std::string_view trim_utf8(std::string_view text);

}  // namespace tarvik::text
