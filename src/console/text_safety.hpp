#pragma once
// Text that comes from the service or the file system must never reach the
// terminal with raw control characters or be read as markup.

#include <string>
#include <string_view>

namespace console {

/// Replaces C0 controls, DEL, C1 controls and bidirectional overrides with
/// visible escapes (\n, \t, \x1b, \u202e), and bytes that are not UTF-8 with
/// \xNN. With keep_newlines, '\n' passes through (message bodies).
std::string escape_controls(std::string_view text, bool keep_newlines = false);

/// Display width in terminal columns (CJK wide characters count 2).
size_t display_width(std::string_view utf8);

}  // namespace console
