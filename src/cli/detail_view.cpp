#include "cli/detail_view.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/size_text.hpp"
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

// Backslashes become "/", then the non-empty segments, as views into `raw`.
// Only empty segments go: ".", ".." and blanks are names like any other.
void split_segments(std::string& raw, std::vector<std::string_view>& segments) {
    for (char& c : raw) {
        if (c == '\\') c = '/';
    }
    segments.clear();
    const std::string_view text(raw);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) segments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

Json build_tree(const Json& files, std::optional<std::string_view> omitted);

// The rewrite in one pass: the same result as walking the value after
// omit_json_field, without copying every file item twice.
Json walk(const Json& value) {
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == README_MEMBER) continue;
            if (it.key() == FILES_MEMBER && it->is_array()) {
                append_member(result, it.key(), build_tree(*it, README_MEMBER));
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

// Only the members the tree build reads matter; a removal inside one of them
// can change the result only when it holds an array or an object.
bool reads_structured_member(const Json& item) {
    for (const char* name : {"filePath", "path", "fileName", "fileSize"}) {
        const auto found = item.find(name);
        if (found != item.end() && found->is_structured()) return true;
    }
    return false;
}

// Moves the texts out of a tree that is thrown away afterwards; copies them
// from one that is only looked at.
template <class Children>
Json materialize(Children& children) {
    constexpr bool keep = std::is_const_v<Children>;
    const auto take = [](auto& text) -> decltype(auto) {
        if constexpr (keep) {
            return text;
        } else {
            return std::move(text);
        }
    };
    Json result = Json::array();
    result.get_ref<Json::array_t&>().reserve(children.size());
    // The map is already in name order; directories go first.
    for (const bool directories : {true, false}) {
        for (auto& entry : children) {
            auto& node = entry.second;
            if (!node || node->directory != directories) continue;
            Json object = Json::object();
            append_member(object, "name", take(node->name));
            append_member(object, "type", directories ? "directory" : "file");
            append_member(object, "path", take(node->path));
            if (directories) {
                append_member(object, "children", materialize(node->children));
            } else {
                append_member(object, "fileSize", take(node->file_size));
            }
            result.push_back(std::move(object));
        }
    }
    return result;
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

Json format_detail_response(const Json& value) { return walk(value); }

Json build_detail_file_tree(const Json& files) { return build_tree(files, std::nullopt); }

namespace {

// The tree build; with `omitted`, as if that member had been removed from the
// items first.
Json build_tree(const Json& files, std::optional<std::string_view> omitted) {
    DetailChildren root;
    if (!files.is_array()) return materialize(root);
    Json cleaned;
    std::vector<std::string_view> segments;  // reused: views into the current raw path
    std::string path;
    for (const Json& original : files) {
        if (!original.is_object()) continue;
        const bool clean = omitted && reads_structured_member(original);
        if (clean) cleaned = omit_json_field(original, *omitted);
        const Json& item = clean ? cleaned : original;
        const Json* raw = first_given(item, {"filePath", "path", "fileName"});
        if (raw == nullptr) continue;
        std::string raw_path = as_text(*raw);
        split_segments(raw_path, segments);
        if (segments.empty()) continue;

        DetailChildren* current = &root;
        path.clear();
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            path += '/';
            path += segments[i];
            auto found = current->find(segments[i]);
            if (found == current->end()) {
                auto directory = std::make_unique<DetailTreeNode>();
                directory->name = segments[i];
                directory->directory = true;
                directory->path = path;
                found = current->emplace(std::string(segments[i]), std::move(directory)).first;
            }
            // Whatever is stored under the name, file or directory, is entered.
            current = &found->second->children;
        }
        path += '/';
        path += segments.back();

        const Json* given_name = first_given(item, {"fileName"});
        auto node = std::make_unique<DetailTreeNode>();
        node->name = given_name != nullptr ? as_text(*given_name) : std::string(segments.back());
        node->directory = false;
        node->path = path;
        const auto size = item.find("fileSize");
        node->file_size = human_size(size != item.end() ? *size : Json());
        // A later element replaces whatever an earlier one left under the name.
        std::string key = node->name;
        (*current)[std::move(key)] = std::move(node);
    }
    return materialize(root);
}

}  // namespace

Json materialize_detail_tree(const DetailChildren& children) { return materialize(children); }

// Cases left open, decided here:
// - NaN and the infinities (as numbers or as texts such as "inf") and texts
//   beyond the range of a double ("1e400") are not sizes: returned unchanged.
// - Booleans are not sizes either (true is not "1 B"): returned unchanged.
// - A negative number is written with its whole part in full, exactly, however
//   large; -0.5 and -0 give "0 B".
Json human_size(const Json& value) {
    const std::optional<double> parsed = size_number(value);
    if (!parsed) return value;
    return console::size_text(*parsed);
}

}  // namespace cli::detail
