#pragma once
// The catalogue's records (models, file records, upload sessions) and the
// JSON shapes that the API answers with. Plain data; where it is kept is
// the store's business (store.hpp).

#include <cstdint>
#include <map>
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

/// Canonical model path (no leading "/") to content, in path order.
using Manifest = std::map<std::string, FileRecord>;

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
};

/// One file area of a model as the detail lists it: the draft or a
/// published snapshot.
struct VersionSummary {
    std::string name;
    std::string created_at;
    uint64_t file_count = 0;
    uint64_t total_size = 0;
};

struct SessionFile {
    std::string file_id;
    std::string declared_path;  // as the request gave it, for the plan's "path"
    std::string path;           // canonical
    std::string hash;
    uint64_t size = 0;
    int64_t part_count = 0;
    bool reuse = false;
    std::string key;  // names the held parts, shared by sessions for the same file
};

struct Session {
    std::string id;
    int64_t model_id = 0;
    std::string model_name;
    uint64_t chunk_size = 0;
    std::string created_at;
    std::vector<SessionFile> files;
};

std::string now_text();
/// Seconds since the epoch, as sessions record their last use.
int64_t now_seconds();

Json model_row(const Model& model);
Json file_entry(const std::string& path, const FileRecord& record);
/// `draft` first, then the published versions in the order of publication.
Json model_detail(const Model& model, const VersionSummary& draft, const std::vector<VersionSummary>& published,
                  const std::string& version_name, const Manifest& files, const std::string& readme);

}  // namespace svc
