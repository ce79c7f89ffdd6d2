#pragma once
// The service's operations on the store and the data directory. Every
// operation returns the envelope's `data` or throws Refusal. One mutex
// guards the store (one SQLite connection); content is streamed, and parts
// and blobs are written, outside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "faults.hpp"
#include "storage.hpp"
#include "store.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace svc {

/// A stored file's content, opened while the store vouched for it, so that
/// a deletion in the meantime cannot cut the stream short.
struct ContentSource {
    tarvik::FileHandle file;
    uint64_t size = 0;
    std::string hash;  // the content's MD5: names this version of the file
};

/// Where an upload part goes and how long it must be.
struct PartTarget {
    int64_t model_id = 0;
    std::string key;
    uint64_t expected_size = 0;
};

/// A held part under a second name, with the hash it arrived with (empty
/// when unknown); an empty path when the part is not held whole.
struct PartSnapshot {
    std::filesystem::path path;
    std::string hash;
};

/// Pulls a request body piece by piece into a sink; false from the sink stops it.
using BodyReader = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

class Service {
public:
    Service(Storage& storage, Store& store, Faults& faults, std::string user);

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
    /// Publishes the session's files and forgets the session.
    Json complete_session(const std::string& session_id);

private:
    Model model_or_refuse(const std::string& name);
    /// The version id that `version` names for reading: the draft for an
    /// absent or empty name or "draft"; Refusal "版本不存在" otherwise.
    int64_t readable_version(const Model& model, const std::optional<std::string>& version);
    /// The paths that a request path selects (see list_files). Needs the lock.
    Manifest select(int64_t model_id, int64_t version_id, const std::string& request_path);
    /// Drops the rows of blobs that nothing refers to any more; returns
    /// their hashes, whose files go once the transaction has committed.
    std::vector<std::string> release_blobs(const std::vector<std::string>& candidates);
    void remove_blob_files(const std::vector<std::string>& hashes);
    std::string read_readme(const Manifest& files) const;
    PartTarget part_target(const std::string& session_id, const std::string& file_id, int64_t part_number);
    /// The part numbers held for a file, as its plan reports them.
    Json held_parts(int64_t model_id, const SessionFile& file, uint64_t chunk_size);
    /// Puts a file's blob in place, checking its MD5: a one-part file from
    /// `one_part` without reading it (unless its hash is unknown), others by
    /// one read that joins the parts. Returns the problem, empty when the
    /// blob is in place (not yet synced).
    std::string assemble(int64_t model_id, const SessionFile& file, uint64_t chunk_size,
                         const PartSnapshot& one_part, std::vector<char>& buffer);
    // The steps of complete_session.
    void snapshot_one_part_files(const Session& session, std::vector<PartSnapshot>& snapshots);
    void forget_unusable_parts(const Session& session, const std::vector<const SessionFile*>& unusable);
    Json record_completion(const Session& session, const Model& model);

    Storage& storage_;
    Store& store_;
    Faults& faults_;
    std::string user_;
    std::mutex mutex_;
};

/// The size of part `part_number` (from 1) of a file, nullopt outside 1..part count.
std::optional<uint64_t> part_size_of(uint64_t file_size, uint64_t chunk_size, int64_t part_count, int64_t part_number);

}  // namespace svc
