#pragma once
// The data directory. Layout:
//   service.db (-wal, -shm)     the state: models, file records, sessions
//   blobs/<ab>/<md5>            file content, stored once per MD5
//   parts/<model id>/<key>/<n>  parts received for a file not yet completed
//   tmp/                        files being written
// Every name under it is made by the service (ids, hashes, numbers), never
// taken from a request. A data directory of the older layout may also hold
// state.json and sessions/, imported once (legacy_import.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace svc {

class Storage {
public:
    /// Creates the layout when missing and takes an exclusive lock on the
    /// directory, so two services never share one.
    explicit Storage(std::filesystem::path root);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path database_path() const { return root_ / "service.db"; }

    std::filesystem::path blob_path(const std::string& md5) const;
    /// The stored size of a blob, nullopt when absent.
    std::optional<uint64_t> blob_size(const std::string& md5) const;
    void remove_blob(const std::string& md5) const;
    /// The hash of every blob file present.
    std::vector<std::string> blob_files() const;

    std::filesystem::path part_dir(int64_t model_id, const std::string& key) const;
    std::filesystem::path part_path(int64_t model_id, const std::string& key, int64_t part_number) const;
    /// The stored size of a part, nullopt when absent.
    std::optional<uint64_t> part_size(int64_t model_id, const std::string& key, int64_t part_number) const;
    void remove_part(int64_t model_id, const std::string& key, int64_t part_number) const;
    void remove_part_dir(int64_t model_id, const std::string& key) const;
    void remove_model_parts(int64_t model_id) const;
    /// Every part file present, as (model id, key, number); anything else
    /// found under parts/ is removed.
    std::vector<std::tuple<int64_t, std::string, int64_t>> part_files() const;

    /// A fresh path under tmp/ (the file does not exist yet).
    std::filesystem::path temp_path() const;

    /// Moves a finished file into place, replacing what is there.
    static void publish(const std::filesystem::path& from, const std::filesystem::path& to);
    /// A second name under tmp/ for the file at `from`, without copying its
    /// bytes; later renames onto `from` leave it as it is.
    std::filesystem::path link_to_temp(const std::filesystem::path& from) const;

    /// Forces everything written under the data directory so far to the
    /// disk, names included: one flush for a whole batch of files instead
    /// of one per file.
    void sync() const;

private:
    std::filesystem::path root_;
    int lock_fd_ = -1;
};

}  // namespace svc
