#pragma once
// Text made safe for roff.

#include <string>
#include <string_view>

namespace docgen {

/// One line of running text: backslashes and hyphens escaped, a leading
/// control character neutralised, and a break point after every wide
/// (CJK) character, since groff cannot otherwise break lines of Chinese.
std::string roff_text(std::string_view text);

/// A quoted macro argument (".SS \"...\"").
std::string roff_argument(std::string_view text);

}  // namespace docgen
