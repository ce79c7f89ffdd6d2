/*
 * Rejects malformed option values at parse time by returning an error text for CLI11 to report.
 * Both checks read the typed text without changing it.
 */
#include "cli/option_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace cli {

// CLI11 alone would read 0x100000 as hex, 010 as octal and clamp
// 99999999999999999999 to the largest integer.
const CLI::Validator decimal_integer(
    [](std::string& text) -> std::string {
        std::string_view digits = text;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return fmt::format("Value {} is not a decimal integer", text);
        }
        // For "000" the search finds nothing and min() caps the start at the end, leaving an
        // empty, accepted rest; "007" leaves "7".
        const std::string_view trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        // At equal length, comparing text orders digits as numbers do, so nothing is converted and
        // nothing can overflow.
        if (trimmed.size() > 19 || (trimmed.size() == 19 && trimmed > "9223372036854775807")) {
            return fmt::format("Value {} is too large", text);
        }
        return "";
    },
    "", "decimal integer");

const CLI::Validator readable_path(
    [](std::string& text) -> std::string {
        struct stat info;
        if (::stat(text.c_str(), &info) != 0) return fmt::format("Path '{}' does not exist.", text);
        if (::access(text.c_str(), R_OK) != 0) return fmt::format("Path '{}' is not readable.", text);
        return "";
    },
    "", "existing readable path");

}  // namespace cli
