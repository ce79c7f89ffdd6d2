#pragma once
// The data directory. Layout:
//   state.json                 models, versions and manifests
//   sessions/<id>.json         one upload session each
//   blobs/<ab>/<md5>           file content, stored once per MD5
//   parts/<model id>/<key>/<n> parts received for a file not yet completed
//   tmp/                       files being written
// Every name under it is made by the service (ids, hashes, numbers), never
// taken from a request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

    std::optional<std::string> load_state() const;
    void save_state(const std::string& json_text) const;

    std::filesystem::path session_dir() const { return root_ / "sessions"; }
    std::filesystem::path session_path(const std::string& session_id) const;

    std::filesystem::path blob_path(const std::string& md5) const;
    /// The stored size of a blob, nullopt when absent.
    std::optional<uint64_t> blob_size(const std::string& md5) const;
    void remove_blob(const std::string& md5) const;

    std::filesystem::path part_dir(int64_t model_id, const std::string& key) const;
    std::filesystem::path part_path(int64_t model_id, const std::string& key, int64_t part_number) const;
    /// The stored size of a part, nullopt when absent.
    std::optional<uint64_t> part_size(int64_t model_id, const std::string& key, int64_t part_number) const;
    void remove_part_dir(int64_t model_id, const std::string& key) const;
    void remove_model_parts(int64_t model_id) const;

    /// A fresh path under tmp/ (the file does not exist yet).
    std::filesystem::path temp_path() const;

    /// Moves a finished file into place, replacing what is there.
    static void publish(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    std::filesystem::path root_;
    int lock_fd_ = -1;
};

}  // namespace svc
