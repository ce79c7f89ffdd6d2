/*
 * Puts the settings table into words. accepted_values and default_value turn one setting into
 * text, and settings_markdown_table calls both for every row of SETTINGS() to build the Markdown
 * table.
 */
#include "docgen/settings_doc.hpp"

#include <fmt/format.h>

namespace docgen {

std::string accepted_values(const tarvik::config::Setting& setting) {
    std::string text = setting.rule.allowed();
    // Only the Text kind gets this suffix; other required settings show just what allowed() says.
    if (setting.required && setting.rule.kind == tarvik::config::ValueRule::Kind::Text) text += ", not empty";
    return text;
}

std::string default_value(const tarvik::config::Setting& setting) {
    if (setting.required) return "none (required)";
    // A non-empty default_text wins over default_value.
    return std::string(setting.default_text.empty() ? setting.default_value : setting.default_text);
}

std::string settings_markdown_table() {
    std::string table = "| Key | Variable | Accepted values | Default | Description |\n|---|---|---|---|---|\n";
    for (const tarvik::config::Setting& row : tarvik::config::SETTINGS()) {
        const std::string variable = row.variable.empty() ? "none" : fmt::format("`{}`", row.variable);
        table += fmt::format("| `{}` | {} | {} | {} | {} |\n", row.key, variable, accepted_values(row),
                             default_value(row), row.description);
    }
    return table;
}

}  // namespace docgen
