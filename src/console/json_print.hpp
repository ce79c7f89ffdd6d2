#pragma once
// JSON as people read it: two-space indent, members in the order received,
// non-ASCII as is, control characters escaped, colours only when asked.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace console {

std::string render_json(const nlohmann::ordered_json& value, bool colour);

/// The same text handed to `sink` in pieces of about 64 KiB, so a huge
/// document is printed without ever being held whole.
void render_json(const nlohmann::ordered_json& value, bool colour,
                 const std::function<void(std::string_view piece)>& sink);

}  // namespace console
