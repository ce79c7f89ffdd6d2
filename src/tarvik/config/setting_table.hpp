#pragma once
// The settings a user may give: each one a key of server.conf, optionally an
// environment variable that wins over the file, the values it accepts, its
// default and one line that describes it. The readers, the doctor, the manual
// page and the README all work from this table, so a new setting is one row.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::config {

/// The values a setting accepts.
struct ValueRule {
    enum class Kind { Text, WholeNumber, FilePath, RecordPath, PathPatterns, ByteRate };
    /// A WholeNumber's `max` when it has no upper bound.
    static constexpr int NO_MAX = std::numeric_limits<int>::max();

    Kind kind = Kind::Text;
    int min = 0;  // WholeNumber only, both bounds included
    int max = 0;
    // A FilePath is any non-empty text here; what the file must hold is
    // checked where it is used (ca_bundle.hpp). A RecordPath is a file to
    // append to, or "-" for the error stream: any non-empty text here,
    // whether it can be written is found when it is opened. PathPatterns: a
    // comma-separated list of globs (shared/path_filter.hpp). ByteRate:
    // bytes per second, byte_rate().

    /// The number a WholeNumber value stands for: decimal digits only (no
    /// sign, no white space, leading zeros allowed), within min..max. With
    /// no upper bound, a number too large for an int stands for NO_MAX.
    std::optional<int> whole_number(std::string_view value) const;
    /// The bytes per second a ByteRate value stands for: a decimal number,
    /// a fraction allowed ("1.5"), then nothing or one of the units k, M, G
    /// (1000, 1000², 1000³) or Ki, Mi, Gi (1024, 1024², 1024³); at least 1
    /// byte per second once the unit is applied, at most 2^62.
    static std::optional<int64_t> byte_rate(std::string_view value);
    bool accepts(std::string_view value) const;
    /// The accepted values in words: "a whole number from 1 to 32".
    std::string allowed() const;
};

struct Setting {
    std::string_view key;            // in server.conf
    std::string_view variable;       // empty when no variable sets it; for a
                                     // required setting an empty variable
                                     // counts as unset
    ValueRule rule;
    bool required = false;           // required settings have no default
    std::string_view default_value;  // what an unset setting means
    std::string_view default_text;   // the default in words, when not the value itself
    std::string_view description;    // one line, English / Chinese
    std::string_view refusal;        // opens the message for a refused value
};

/// Every setting, in the order the manual page and the README list them.
const std::vector<Setting>& SETTINGS();

/// The row of a key of the table; an unknown key is a fault of the program.
const Setting& setting(std::string_view key);

/// The failure text for `value`, refused by the setting's rule, which came
/// from `source` ("the environment variable TARVIK_JOBS", "'jobs' in PATH").
std::string refusal_message(const Setting& setting, std::string_view value, std::string_view source);

}  // namespace tarvik::config
