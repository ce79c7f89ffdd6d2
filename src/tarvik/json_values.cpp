/*
 * Tells whether a JSON value counts as given, renders it as text and looks up members, in
 * independent functions that only read their argument.
 */
#include "tarvik/json_values.hpp"

namespace tarvik::json_values {

bool is_empty_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return true;
    }
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Strings have already returned with their bytes unaltered; `replace` matters for strings
    // nested in arrays or objects, where the default handler would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The pointer refers into `object` and is good only while that stays alive and unchanged.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace tarvik::json_values
