#pragma once
// A small markup language for our own message texts: [red]...[/red],
// [yellow], [green], [dim], [bold], combinations like [bold red], [/] to
// close the innermost tag. "\[" is a literal "[" and "\\" a literal "\".
// Bracketed text that is not a known style stays literal.

#include <string>
#include <string_view>

namespace console {

/// Escapes text so that render_markup prints it literally.
std::string escape_markup(std::string_view text);

/// Renders markup to text with ANSI styles (colour) or without (plain).
/// Control characters in the text are shown escaped; '\n' is kept.
std::string render_markup(std::string_view markup, bool colour);

/// The ANSI sequence for a style name such as "bold red"; empty if unknown.
std::string ansi_for_style(std::string_view style);

inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

}  // namespace console
