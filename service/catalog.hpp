#pragma once
// The catalogue: models with their draft file area and published versions,
// as kept in state.json, and the upload sessions, each kept in a file of its
// own. Plain data plus the JSON shapes that the API answers with; locking is
// the caller's business.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace svc {

using Json = nlohmann::ordered_json;

inline constexpr const char* DRAFT_VERSION = "draft";

/// A request the service turns down: answered as an envelope with code 1 and
/// this text, with `status` as the HTTP status (200 for JSON endpoints, so
/// the client shows the message).
struct Refusal : std::runtime_error {
    explicit Refusal(const std::string& message, int status = 200) : std::runtime_error(message), status(status) {}
    int status;
};

struct FileRecord {
    std::string hash;
    uint64_t size = 0;
    std::string updated_at;
};

/// Canonical model path (no leading "/") to content.
using Manifest = std::map<std::string, FileRecord>;

struct Version {
    std::string name;
    std::string created_at;
    Manifest files;
};

struct Model {
    int64_t id = 0;
    std::string name;
    std::string task_type;
    std::string ai_framework;
    std::string created_by;
    std::string license;
    std::string description;
    std::string created_at;
    std::string updated_at;
    Manifest draft;
    std::vector<Version> versions;  // published snapshots, read-only
};

struct SessionFile {
    std::string file_id;
    std::string declared_path;  // as the request gave it, for the plan's "path"
    std::string path;           // canonical
    std::string hash;
    uint64_t size = 0;
    int64_t part_count = 0;
    bool reuse = false;
    std::string key;  // names the directory of its parts
};

struct Session {
    std::string id;
    int64_t model_id = 0;
    std::string model_name;
    uint64_t chunk_size = 0;
    std::vector<SessionFile> files;
    bool completed = false;
    Json summary;
    std::string created_at;
};

struct State {
    int64_t next_model_id = 1;
    std::vector<Model> models;
};

Json state_to_json(const State& state);
State state_from_json(const Json& json);

Json session_to_json(const Session& session);
Session session_from_json(const Json& json);
/// Sessions that a state.json of an older layout still carries.
std::vector<Session> sessions_in_state_json(const Json& json);

std::string now_text();

Model* find_model(State& state, const std::string& name);
/// The draft area for an absent or empty version or "draft"; a published
/// snapshot by name; Refusal "版本不存在" otherwise.
const Manifest& manifest_for(const Model& model, const std::optional<std::string>& version);

Json model_row(const Model& model);
Json file_entry(const std::string& path, const FileRecord& record);
Json model_detail(const Model& model, const std::string& version_name, const Manifest& files,
                  const std::string& readme);

/// Paths of `files` selected by a request path: everything for an empty
/// one, the file itself for an exact file path, else everything under it as
/// a directory. A path ending with "/" only ever names a directory.
std::vector<std::string> select_paths(const Manifest& files, const std::string& request_path);

/// Every hash that some model or version still refers to.
std::set<std::string> referenced_hashes(const State& state);

}  // namespace svc
