#pragma once
// The rewrite that `models detail` applies to the service's answer before
// printing it: read-me text removed, flat file lists turned into sorted
// directory trees, sizes written for people. Every function returns a new
// value and leaves its input unchanged.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cli::detail {

using Json = nlohmann::ordered_json;

struct DetailTreeNode;

/// Children of a node by name. std::string compares bytes as unsigned char,
/// so the map's order is the code-point order of UTF-8 names.
using DetailChildren = std::map<std::string, std::unique_ptr<DetailTreeNode>, std::less<>>;

/// A node of the working tree. A file node may be given children while the
/// tree is built (an element for a/b after one for the file a); they are
/// never shown.
struct DetailTreeNode {
    std::string name;
    bool directory = false;
    std::string path;
    Json file_size;  // files only: the human_size text, or the value as it came
    DetailChildren children;
};

/// The whole rewrite: "readmeContent" removed at every depth, then every
/// member "files" whose value is an array replaced by its tree.
Json format_detail_response(const Json& value);

/// The value without any member named exactly `field_name`, at any depth.
Json omit_json_field(const Json& value, std::string_view field_name);

/// A flat `files` array turned into a sorted tree of node objects.
Json build_detail_file_tree(const Json& files);

/// The working tree as an array: directories first, then by name in byte order.
Json materialize_detail_tree(const DetailChildren& children);

/// A byte count written for people ("1.5 KB"); values that are not a number
/// come back unchanged (pass null for an absent value).
Json human_size(const Json& value);

}  // namespace cli::detail
