#pragma once
// The service's operations on the catalogue and the data directory. Every
// operation returns the envelope's `data` or throws Refusal. One mutex guards
// the catalogue; content is streamed outside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "catalog.hpp"
#include "faults.hpp"
#include "session_store.hpp"
#include "storage.hpp"

namespace svc {

/// Where a stored file's content lives, for streaming it out.
struct ContentSource {
    std::filesystem::path path;
    uint64_t size = 0;
};

/// Where an upload part goes and how long it must be.
struct PartTarget {
    int64_t model_id = 0;
    std::string key;
    uint64_t expected_size = 0;
};

/// Pulls a request body piece by piece into a sink; false from the sink stops it.
using BodyReader = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

class Service {
public:
    Service(Storage& storage, Faults& faults, std::string user);

    Faults& faults() { return faults_; }

    // Models and files.
    Json list_models(const std::string& keyword);
    Json model_detail(const std::string& name, const std::optional<std::string>& version);
    Json list_files(const std::string& name, const std::optional<std::string>& version, const std::string& path);
    ContentSource content(const std::string& name, const std::optional<std::string>& version, const std::string& path);
    Json create_model(const Json& request);
    /// Creates a model with default metadata unless it exists; true when created.
    bool ensure_model(const std::string& name);
    Json publish_version(const std::string& name, const Json& request);
    Json delete_path(const std::string& name, const std::string& path, const std::optional<std::string>& version);
    Json delete_model(const std::string& name);

    // Upload sessions.
    Json create_session(const Json& request);
    Json get_session(const std::string& session_id);
    /// Receives one part through `read_body`, checking its length.
    Json put_part(const std::string& session_id, const std::string& file_id, const std::string& part_text,
                  const BodyReader& read_body);
    Json complete_session(const std::string& session_id);

private:
    Model& model_or_refuse(const std::string& name);
    void save();
    /// Removes blobs that no model or version refers to any more.
    void collect_garbage(const std::set<std::string>& candidates);
    std::string read_readme(const Manifest& files) const;
    /// The answer of a completed session, nullopt while it is open; Refusal
    /// when there is no such session. Needs the lock.
    std::optional<Json> completed_summary(const std::string& session_id) const;
    PartTarget part_target(const std::string& session_id, const std::string& file_id, int64_t part_number);
    /// Assembles a file from its parts into its blob, checking size and MD5.
    /// Returns the problem, empty when the blob is in place.
    std::string assemble(int64_t model_id, const SessionFile& file, uint64_t chunk_size);

    Storage& storage_;
    Faults& faults_;
    std::string user_;
    std::mutex mutex_;
    State state_;
    SessionStore sessions_;
};

/// The size of part `part_number` (from 1) of a file, nullopt outside 1..part count.
std::optional<uint64_t> part_size_of(uint64_t file_size, uint64_t chunk_size, int64_t part_count, int64_t part_number);

}  // namespace svc
