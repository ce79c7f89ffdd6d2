#pragma once
// The table of settings in words, for the manual page and the README.

#include <string>

#include "tarvik/config/setting_table.hpp"

namespace docgen {

/// "a whole number from 1 to 32", "any text, not empty".
std::string accepted_values(const tarvik::config::Setting& setting);

/// The default as a reader sees it: "1", or "none (required)".
std::string default_value(const tarvik::config::Setting& setting);

/// The README's Markdown table of every setting, one row each, ending with
/// a line break.
std::string settings_markdown_table();

}  // namespace docgen
