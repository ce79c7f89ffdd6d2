#pragma once
// JSON as people read it: two-space indent, members in the order received,
// non-ASCII as is, control characters escaped, colours only when asked.

#include <string>

#include <nlohmann/json.hpp>

namespace console {

std::string render_json(const nlohmann::ordered_json& value, bool colour);

}  // namespace console
