#pragma once
// The rewrite that `models detail` applies to the service's answer before
// printing it: read-me text removed, flat file lists turned into sorted
// directory trees, sizes written for people. The answer is read as it
// arrives: every `files` list is built into its tree item by item and never
// held as JSON, and the result is written straight out.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/json_print.hpp"
#include "tarvik/api/api.hpp"

namespace cli::detail {

using Json = nlohmann::ordered_json;

/// A path with more segments than this makes the answer unusable: the tree
/// would nest as deep, and every walk over it is recursive.
inline constexpr size_t MAX_TREE_DEPTH = tarvik::api::MAX_JSON_DEPTH;

/// The items of one `files` list as a directory tree.
class DetailTree {
public:
    DetailTree();
    ~DetailTree();
    DetailTree(DetailTree&&) noexcept;
    DetailTree& operator=(DetailTree&&) noexcept;

    /// One item of the list; items that name no usable path are skipped, and
    /// a later item replaces whatever an earlier one left under its name.
    void add(const Json& item);
    /// The tree as an array of node objects: directories first, then by
    /// name in byte order (the code-point order of UTF-8 names).
    void write(console::JsonWriter& out) const;

private:
    struct Node;
    using Children = std::map<std::string, Node, std::less<>>;
    static void write_children(console::JsonWriter& out, const Children& children, std::string& path);

    std::unique_ptr<Children> root_;
    std::vector<std::string_view> segments_;  // reused: views into the current raw path
};

/// Reads a detail answer while it is parsed (`reader()`, handed to the
/// request) and writes the rewritten document from what it kept.
class DetailReader {
public:
    tarvik::api::AnswerReader reader();
    /// `data` as the request returned it with this reader.
    void write(console::JsonWriter& out, const Json& data) const;

private:
    std::vector<DetailTree> trees_;
};

/// The whole rewrite of a value held in memory: "readmeContent" removed at
/// every depth, then every member "files" whose value is an array replaced by
/// its tree.
Json format_detail_response(const Json& value);

/// The value without any member named exactly `field_name`, at any depth.
Json omit_json_field(const Json& value, std::string_view field_name);

/// A flat `files` array turned into a sorted tree of node objects.
Json build_detail_file_tree(const Json& files);

/// A byte count written for people ("1.5 KB"); values that are not a number
/// come back unchanged (pass null for an absent value).
Json human_size(const Json& value);

}  // namespace cli::detail
