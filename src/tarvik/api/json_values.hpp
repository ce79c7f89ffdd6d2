#pragma once
// Reading values out of the service's JSON: what counts as given, how a
// value is shown as text, and which numbers count as whole numbers. Every
// command reads answers through these, so one answer means one thing
// everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvik::json_values {

using Json = nlohmann::ordered_json;

/// An integer too large for 64 bits, as the answer's parser keeps it (a
/// binary value without subtype that holds the digits the service sent,
/// sign included, where nlohmann would round it to a double; JSON text never
/// yields a binary value otherwise): those digits, or nullopt for any other
/// value. Every reading of such a number goes through here.
std::optional<std::string_view> big_integer(const Json& value);

/// A JSON number's value as a double, an integer beyond 64 bits included
/// (rounded to the nearest double, or infinite beyond a double's range);
/// nullopt for anything that is not a JSON number, texts included.
std::optional<double> number_value(const Json& value);

/// Null, false, 0, "", [] and {} count as "not given"; an integer beyond 64
/// bits is never zero, so it is given.
bool is_empty_value(const Json& value);

/// A text as it is; any other value in its compact JSON form (12, 1.5, true,
/// ["a"]), integers beyond 64 bits in the digits sent, also inside arrays and
/// objects, invalid UTF-8 replaced, so nothing is lost or invented.
std::string text_of(const Json& value);

/// The member's value, or nullptr when `object` is not an object, lacks the
/// member or holds null there.
const Json* member(const Json& object, std::string_view name);

/// The member's value; MissingMemberError naming `where` when member()
/// finds none.
const Json& required(const Json& object, std::string_view name, std::string_view where);

// Numbers. Each rule below is how one kind of value may be written; none of
// them accepts what its kind never uses.

/// A count or a number in a plan: a JSON integer within int64, or a text of
/// 1 to 18 decimal digits.
std::optional<int64_t> whole_number(const Json& value);

/// A part number in a list of held parts: a JSON integer within int64, or a
/// floating-point number that is whole, from 1 up to 9e18.
std::optional<int64_t> part_number(const Json& value);

/// A byte count of a listed file: a non-negative number (a fraction cut
/// toward zero, below 9.2e18), or a text of 1 to 18 decimal digits with
/// white space around it.
std::optional<int64_t> byte_count(const Json& value);

/// Whether a value that reads as a count of bytes (a JSON number, an
/// integer beyond 64 bits, or a text of decimal digits with white space
/// around it) is larger than any file can be (MOST_FILE_BYTES).
bool beyond_file_size(const Json& value);

/// Whether a listed byte count is below zero: a JSON number whose cut
/// fraction is negative (-1, -2.5; -0.5 cuts to 0), or a text of a minus
/// sign and decimal digits, not all zero. A service marks a size it does
/// not know so.
bool is_negative_count(const Json& value);

/// An identifier: a text as it is, or a JSON integer in decimal (one beyond
/// 64 bits in the digits sent).
std::optional<std::string> identifier(const Json& value);

}  // namespace tarvik::json_values
