#pragma once
// Text that comes from the service or the file system must never reach the
// terminal with raw control characters or be read as markup.

#include <string>
#include <string_view>

namespace console {

/// The one rule for what must not reach the terminal raw, whatever prints
/// it: C0 controls (line breaks included), DEL, C1 controls, U+2028 and
/// U+2029, and the bidirectional controls (U+061C, U+200E, U+200F,
/// U+202A..U+202E, U+2066..U+2069), which could move, hide or reorder text.
bool is_unsafe_for_terminal(char32_t c);

/// Replaces every character that is unsafe for the terminal with a visible
/// escape (\n, \t, \r, \x1b, \u2028), and bytes that are not UTF-8 with
/// \xNN. With keep_newlines, '\n' passes through (our own multi-line texts).
std::string escape_controls(std::string_view text, bool keep_newlines = false);

/// Display width in terminal columns (CJK wide characters count 2).
size_t display_width(std::string_view utf8);

}  // namespace console
