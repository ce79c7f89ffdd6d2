#include "cli/detail_view.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarvik/text.hpp"

namespace cli::detail {
namespace {

constexpr std::string_view README_MEMBER = "readmeContent";
constexpr std::string_view FILES_MEMBER = "files";

// Appends a member without the linear key search of ordered_json's
// operator[]: the members copied come from one object, so they are distinct,
// and big objects stay linear.
void append_member(Json& object, const std::string& key, Json value) {
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        object.get_ref<Json::object_t&>());
    members.emplace_back(key, std::move(value));
}

// Null, "", 0, false, [] and {} count as "not given" for a path member.
bool is_empty_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::number_integer: return value.get<int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<uint64_t>() == 0;
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return true;
    }
}

// A path or file name given as something other than a string is taken in its
// compact JSON form (12, 1.5, true, ["a"]): nothing is lost or invented, and
// the result is still an ordinary name.
std::string as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* first_given(const Json& item, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto found = item.find(name);
        if (found != item.end() && !is_empty_value(*found)) return &*found;
    }
    return nullptr;
}

std::vector<std::string> split_segments(std::string raw) {
    for (char& c : raw) {
        if (c == '\\') c = '/';
    }
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        // Only empty segments go: ".", ".." and blanks are names like any other.
        if (end > start) segments.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return segments;
}

Json walk(const Json& value) {
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == FILES_MEMBER && it->is_array()) {
                append_member(result, it.key(), build_detail_file_tree(*it));
            } else {
                append_member(result, it.key(), walk(*it));
            }
        }
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        result.get_ref<Json::array_t&>().reserve(value.size());
        for (const Json& element : value) result.push_back(walk(element));
        return result;
    }
    return value;
}

// Strictly a decimal number: optional sign, digits with an optional fraction
// (".5" and "5." included), optional exponent. No hex, no "inf", no "nan".
bool is_decimal_number(std::string_view text) {
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// The number a size value stands for, when it stands for a finite one.
std::optional<double> size_number(const Json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) return std::nullopt;
        return number;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string trimmed(tarvik::text::trim_utf8(value.get_ref<const std::string&>()));
    if (!is_decimal_number(trimmed)) return std::nullopt;
    errno = 0;
    const double number = std::strtod(trimmed.c_str(), nullptr);
    // Beyond the range of a double: no size can mean that, keep the text.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

}  // namespace

Json omit_json_field(const Json& value, std::string_view field_name) {
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == field_name) continue;
            append_member(result, it.key(), omit_json_field(*it, field_name));
        }
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        result.get_ref<Json::array_t&>().reserve(value.size());
        for (const Json& element : value) result.push_back(omit_json_field(element, field_name));
        return result;
    }
    return value;
}

Json format_detail_response(const Json& value) { return walk(omit_json_field(value, README_MEMBER)); }

Json build_detail_file_tree(const Json& files) {
    DetailChildren root;
    if (!files.is_array()) return materialize_detail_tree(root);
    for (const Json& item : files) {
        if (!item.is_object()) continue;
        const Json* raw = first_given(item, {"filePath", "path", "fileName"});
        if (raw == nullptr) continue;
        const std::vector<std::string> segments = split_segments(as_text(*raw));
        if (segments.empty()) continue;

        DetailChildren* current = &root;
        std::string path;
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            path += '/';
            path += segments[i];
            auto& slot = (*current)[segments[i]];
            if (!slot) {
                slot = std::make_unique<DetailTreeNode>();
                slot->name = segments[i];
                slot->directory = true;
                slot->path = path;
            }
            // Whatever is stored under the name, file or directory, is entered.
            current = &slot->children;
        }
        path += '/';
        path += segments.back();

        const Json* given_name = first_given(item, {"fileName"});
        auto node = std::make_unique<DetailTreeNode>();
        node->name = given_name != nullptr ? as_text(*given_name) : segments.back();
        node->directory = false;
        node->path = std::move(path);
        const auto size = item.find("fileSize");
        node->file_size = human_size(size != item.end() ? *size : Json());
        // A later element replaces whatever an earlier one left under the name.
        std::string key = node->name;
        (*current)[std::move(key)] = std::move(node);
    }
    return materialize_detail_tree(root);
}

Json materialize_detail_tree(const DetailChildren& children) {
    Json result = Json::array();
    result.get_ref<Json::array_t&>().reserve(children.size());
    // The map is already in name order; directories go first.
    for (const bool directories : {true, false}) {
        for (const auto& [name, node] : children) {
            if (!node || node->directory != directories) continue;
            Json object = Json::object();
            append_member(object, "name", node->name);
            append_member(object, "type", directories ? "directory" : "file");
            append_member(object, "path", node->path);
            if (directories) {
                append_member(object, "children", materialize_detail_tree(node->children));
            } else {
                append_member(object, "fileSize", node->file_size);
            }
            result.push_back(std::move(object));
        }
    }
    return result;
}

// Cases left open, decided here:
// - NaN and the infinities (as numbers or as texts such as "inf") and texts
//   beyond the range of a double ("1e400") are not sizes: returned unchanged.
// - Booleans are not sizes either (true is not "1 B"): returned unchanged.
// - A negative number is written with its whole part in full, exactly, however
//   large; -0.5 and -0 give "0 B".
Json human_size(const Json& value) {
    const std::optional<double> parsed = size_number(value);
    if (!parsed) return value;
    static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    double number = *parsed;
    size_t unit = 0;
    while (number >= 1024.0 && unit + 1 < UNITS.size()) {
        number /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        // Adding 0.0 turns -0 into 0.
        return fmt::format("{:.0f} B", std::trunc(number) + 0.0);
    }
    // fmt rounds from the double's exact value, ties to even (1.125 -> 1.12).
    std::string text = fmt::format("{:.2f}", number);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + " " + UNITS[unit];
}

}  // namespace cli::detail
