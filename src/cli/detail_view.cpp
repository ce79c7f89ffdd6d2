#include "cli/detail_view.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/size_text.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/api/json_values.hpp"
#include "tarvik/shared/model_path.hpp"
#include "tarvik/shared/text.hpp"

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

using tarvik::json_values::is_empty_value;
// A path or file name given as something other than a string is taken in its
// compact JSON form (12, 1.5, true, ["a"]): nothing is lost or invented, and
// the result is still an ordinary name.
using tarvik::json_values::text_of;

const Json* first_given(const Json& item, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto found = item.find(name);
        if (found != item.end() && !is_empty_value(*found)) return &*found;
    }
    return nullptr;
}

// The non-empty segments of a path, as views into `raw`. Only empty segments
// go: ".", ".." and blanks are names like any other.
void split_segments(const std::string& raw, std::vector<std::string_view>& segments) {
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

// Only the members the tree build reads matter; a removal inside one of them
// can change the result only when it holds an array or an object.
bool reads_structured_member(const Json& item) {
    for (const char* name : {"filePath", "path", "fileName", "fileSize"}) {
        const auto found = item.find(name);
        if (found != item.end() && found->is_structured()) return true;
    }
    return false;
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

// The number a size value stands for, when it stands for a finite one. A
// JSON number counts whatever its size: one beyond 64 bits is taken as a
// double like any other.
std::optional<double> size_number(const Json& value) {
    if (const std::optional<double> number = tarvik::json_values::number_value(value)) {
        if (!std::isfinite(*number)) return std::nullopt;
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

struct DetailTree::Node {
    bool directory = false;
    // Files only, and only when it is not the parent's path + "/" + name (a
    // "fileName" that differs from the path's last segment).
    std::string path;
    Json size;                           // files only: "fileSize" as given
    std::unique_ptr<Children> children;  // directories only
};

DetailTree::DetailTree() : root_(std::make_unique<Children>()) {}
DetailTree::~DetailTree() = default;
DetailTree::DetailTree(DetailTree&&) noexcept = default;
DetailTree& DetailTree::operator=(DetailTree&&) noexcept = default;

void DetailTree::add(const Json& original) {
    if (!original.is_object()) return;
    // As if "readmeContent" had been removed first, also inside the members
    // read here.
    Json cleaned;
    const bool clean = reads_structured_member(original);
    if (clean) cleaned = omit_json_field(original, README_MEMBER);
    const Json& item = clean ? cleaned : original;
    const Json* raw = first_given(item, {"filePath", "path", "fileName"});
    if (raw == nullptr) return;
    const std::string raw_path = tarvik::slashes_for_backslashes(text_of(*raw));
    split_segments(raw_path, segments_);
    if (segments_.empty()) return;
    if (segments_.size() > MAX_TREE_DEPTH) {
        throw tarvik::JsonDecodeError(
            fmt::format("文件路径层级过深 / a file path in the answer has more than {} segments", MAX_TREE_DEPTH));
    }

    Children* current = root_.get();
    for (size_t i = 0; i + 1 < segments_.size(); ++i) {
        auto found = current->find(segments_[i]);
        if (found == current->end()) {
            Node directory;
            directory.directory = true;
            directory.children = std::make_unique<Children>();
            found = current->emplace(std::string(segments_[i]), std::move(directory)).first;
        } else if (!found->second.directory) {
            // Below a file: nothing there is ever shown, and only another
            // file can take the file's place.
            return;
        }
        current = found->second.children.get();
    }

    const Json* given_name = first_given(item, {"fileName"});
    std::string name = given_name != nullptr ? text_of(*given_name) : std::string(segments_.back());
    Node file;
    if (name != segments_.back()) {
        for (const std::string_view segment : segments_) {
            file.path += '/';
            file.path += segment;
        }
    }
    const auto size = item.find("fileSize");
    if (size != item.end()) file.size = *size;
    (*current)[std::move(name)] = std::move(file);
}

void DetailTree::write(console::JsonWriter& out) const {
    std::string path;
    write_children(out, *root_, path);
}

void DetailTree::write_children(console::JsonWriter& out, const Children& children, std::string& path) {
    out.begin_array();
    for (const bool directories : {true, false}) {
        for (const auto& [name, node] : children) {
            if (node.directory != directories) continue;
            const size_t parent_length = path.size();
            path += '/';
            path += name;
            out.begin_object();
            out.key("name");
            out.string(name);
            out.key("type");
            out.string(directories ? "directory" : "file");
            out.key("path");
            out.string(node.path.empty() ? path : node.path);
            if (directories) {
                out.key("children");
                write_children(out, *node.children, path);
            } else {
                out.key("fileSize");
                out.value(human_size(node.size));
            }
            out.end_object();
            path.resize(parent_length);
        }
    }
    out.end_array();
}

namespace {

// The rewritten value. Members "files" hold either the list itself (a value
// held in memory) or the index of the tree it was read into.
void write_view(console::JsonWriter& out, const Json& value, const std::vector<DetailTree>& trees) {
    if (value.is_object()) {
        out.begin_object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == README_MEMBER) continue;
            out.key(it.key());
            if (it.key() == FILES_MEMBER && it->is_array()) {
                DetailTree tree;
                for (const Json& item : *it) tree.add(item);
                tree.write(out);
            } else if (it.key() == FILES_MEMBER && it->is_binary() && it->get_binary().has_subtype() &&
                       it->get_binary().subtype() < trees.size()) {
                trees[static_cast<size_t>(it->get_binary().subtype())].write(out);
            } else {
                write_view(out, *it, trees);
            }
        }
        out.end_object();
    } else if (value.is_array()) {
        out.begin_array();
        for (const Json& element : value) write_view(out, element, trees);
        out.end_array();
    } else {
        out.value(value);
    }
}

Json parsed_text(console::JsonWriter& out) { return Json::parse(out.text()); }

}  // namespace

tarvik::api::AnswerReader DetailReader::reader() {
    tarvik::api::AnswerReader reader;
    reader.keep = [](std::span<const std::string_view>, std::string_view key) { return key != README_MEMBER; };
    reader.take_array = [this](std::span<const std::string_view>, std::string_view key) {
        tarvik::api::ArrayTakeover takeover;
        if (key != FILES_MEMBER) return takeover;
        const size_t index = trees_.size();
        trees_.emplace_back();
        takeover.element = [this, index](Json&& item) { trees_[index].add(item); };
        // A binary value with a subtype never comes out of JSON text (an
        // integer beyond 64 bits is kept as one without), so it cannot be
        // taken for anything the service sent.
        takeover.finish = [index] { return Json::binary({}, index); };
        return takeover;
    };
    return reader;
}

void DetailReader::write(console::JsonWriter& out, const Json& data) const { write_view(out, data, trees_); }

Json format_detail_response(const Json& value) {
    console::JsonWriter out(false);
    write_view(out, value, {});
    return parsed_text(out);
}

Json build_detail_file_tree(const Json& files) {
    DetailTree tree;
    if (files.is_array()) {
        for (const Json& item : files) tree.add(item);
    }
    console::JsonWriter out(false);
    tree.write(out);
    return parsed_text(out);
}

// Cases left open, decided here:
// - NaN and the infinities (as numbers or as texts such as "inf") and numbers
//   or texts beyond the range of a double ("1e400", an integer of 400
//   digits) are not sizes: returned unchanged.
// - Booleans are not sizes either (true is not "1 B"): returned unchanged.
// - A negative number is written with its double's whole part in full,
//   exactly, however large; -0.5 and -0 give "0 B". An integer beyond 64 bits
//   is that double too, as its text would be, so -98765432109876543210 and
//   "-98765432109876543210" both give "-98765432109876543488 B".
Json human_size(const Json& value) {
    const std::optional<double> parsed = size_number(value);
    if (!parsed) return value;
    return console::size_text(*parsed);
}

}  // namespace cli::detail
