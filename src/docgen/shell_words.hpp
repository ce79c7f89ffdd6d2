#pragma once
// Names and texts written into generated shell scripts.

#include <string>
#include <string_view>
#include <vector>

namespace docgen {

/// A name used unquoted in a generated script; throws std::logic_error for
/// anything but letters, digits, "_" and "-", so that a future command name
/// can never turn into shell syntax.
const std::string& plain_word(const std::string& name);

/// `text` inside single quotes.
std::string single_quoted(std::string_view text);

/// Words joined by single spaces.
std::string joined(const std::vector<std::string>& words);

}  // namespace docgen
