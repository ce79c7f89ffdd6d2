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

/// Null, false, 0, "", [] and {} count as "not given".
bool is_empty_value(const Json& value);

/// A text as it is; any other value in its compact JSON form (12, 1.5, true,
/// ["a"]), invalid UTF-8 replaced, so nothing is lost or invented.
std::string text_of(const Json& value);

/// The member's value, or nullptr when `object` is not an object, lacks the
/// member or holds null there.
const Json* member(const Json& object, std::string_view name);

}  // namespace tarvik::json_values
