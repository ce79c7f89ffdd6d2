#pragma once
// The service's state in one SQLite database (WAL mode): models, their
// draft and published file records, the blobs held by hash, the open upload
// sessions with their files, and the parts held for unfinished files. Every
// query touches only the rows it names, through an index, so the cost of a
// request does not grow with what else is stored. Content itself stays in
// files (storage.hpp); a file is moved into place before its row is
// committed and removed only after its row is gone.
//
// Locking is the caller's business: one connection, one thread at a time.
// Changes go inside a Transaction (database.hpp), one per request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog.hpp"
#include "database.hpp"

namespace svc {

/// The schema this build writes; older ones are migrated at start.
inline constexpr int64_t SCHEMA_VERSION = 3;

/// The draft file area's version id; published versions have positive ids.
inline constexpr int64_t DRAFT_ID = 0;

struct HeldPart {
    int64_t number = 0;
    uint64_t size = 0;
    /// MD5 of the part as it arrived; empty for parts held before it was kept.
    std::string hash;
};

class Store {
public:
    /// Opens the database, creating or migrating its schema. `created` tells
    /// whether it was new.
    explicit Store(const std::filesystem::path& file);

    Database& db() { return db_; }
    bool created() const { return created_; }

    // Models.
    std::optional<Model> model(const std::string& name);
    std::optional<Model> model(int64_t id);
    std::vector<Model> models();
    /// Inserts the model (its id is chosen here unless set) and returns its id.
    int64_t add_model(const Model& model);
    /// Ids up to `last_used` are never handed out (an imported catalogue's).
    void reserve_model_ids(int64_t last_used);
    void set_model_updated(int64_t id, const std::string& updated_at);
    /// Removes the model with its versions, files, sessions and held parts;
    /// returns the hashes that its files referred to or its sessions planned
    /// to reuse.
    std::vector<std::string> remove_model(int64_t id);

    // Versions.
    std::optional<int64_t> version_id(int64_t model_id, const std::string& name);
    VersionSummary summary(int64_t model_id, int64_t version_id);
    std::vector<VersionSummary> published(int64_t model_id);
    /// Snapshots the draft as a new published version.
    void publish(int64_t model_id, const std::string& name, const std::string& created_at);

    // File records.
    std::optional<FileRecord> file(int64_t model_id, int64_t version_id, const std::string& path);
    /// Every record whose path starts with `prefix` (all for an empty one).
    Manifest files(int64_t model_id, int64_t version_id, const std::string& prefix = "");
    /// Sets a draft record; returns the hash it replaced, if any.
    std::optional<std::string> put_draft_file(int64_t model_id, const std::string& path, const FileRecord& record);
    void remove_draft_file(int64_t model_id, const std::string& path);

    // Blobs.
    std::optional<uint64_t> blob(const std::string& hash);
    void add_blob(const std::string& hash, uint64_t size);
    /// Drops the blob's row when no file record refers to it and no open
    /// session plans to reuse it; true when dropped.
    bool release_blob(const std::string& hash);
    /// Drops every blob row that release_blob would; returns how many.
    int64_t release_unclaimed_blobs();
    std::vector<std::string> blob_hashes();

    // Upload sessions.
    void add_session(const Session& session, int64_t touched_at);
    /// The session without its files; nullopt when unknown.
    std::optional<Session> session(const std::string& id);
    std::vector<SessionFile> session_files(const std::string& id);
    std::optional<SessionFile> session_file(const std::string& id, const std::string& file_id);
    void touch_session(const std::string& id, int64_t touched_at);
    void remove_session(const std::string& id);
    /// Removes the sessions untouched since `cutoff`; returns how many.
    int64_t remove_sessions_untouched_since(int64_t cutoff);

    // Held parts, by (model, key).
    std::vector<HeldPart> held_parts(int64_t model_id, const std::string& key);
    void hold_part(int64_t model_id, const std::string& key, int64_t number, uint64_t size,
                   const std::string& hash = "");
    void release_part(int64_t model_id, const std::string& key, int64_t number);
    void release_parts(int64_t model_id, const std::string& key);
    /// Held parts whose key no open session names any more.
    std::vector<std::pair<int64_t, std::string>> unclaimed_part_keys();
    /// Every (model, key, number) held, for the start-up check of the files.
    std::vector<std::tuple<int64_t, std::string, int64_t, uint64_t>> all_held_parts();

private:
    void create_schema();
    /// Brings a database of schema `from` up to SCHEMA_VERSION.
    void migrate(int64_t from);
    Model model_from(const Query& row) const;

    Database db_;
    bool created_ = false;
};

}  // namespace svc
