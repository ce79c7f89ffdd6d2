#include "storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "file_io.hpp"

namespace svc {

namespace fs = std::filesystem;

Storage::Storage(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    lock_fd_ = ::open((root_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) throw std::runtime_error("cannot open the lock file in " + root_.string());
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        throw std::runtime_error("the data directory " + root_.string() + " is in use by another service");
    }
    fs::create_directories(root_ / "blobs");
    fs::create_directories(root_ / "parts");
    fs::create_directories(root_ / "sessions");
    // Leftovers of writes cut short by a crash.
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
}

Storage::~Storage() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<std::string> Storage::load_state() const {
    const fs::path path = root_ / "state.json";
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Storage::save_state(const std::string& json_text) const { write_file_atomically(root_ / "state.json", json_text); }

fs::path Storage::session_path(const std::string& session_id) const {
    return root_ / "sessions" / (session_id + ".json");
}

fs::path Storage::blob_path(const std::string& md5) const { return root_ / "blobs" / md5.substr(0, 2) / md5; }

std::optional<uint64_t> Storage::blob_size(const std::string& md5) const {
    std::error_code error;
    const auto size = fs::file_size(blob_path(md5), error);
    if (error) return std::nullopt;
    return size;
}

void Storage::remove_blob(const std::string& md5) const {
    std::error_code ignored;
    fs::remove(blob_path(md5), ignored);
}

fs::path Storage::part_dir(int64_t model_id, const std::string& key) const {
    return root_ / "parts" / std::to_string(model_id) / key;
}

fs::path Storage::part_path(int64_t model_id, const std::string& key, int64_t part_number) const {
    return part_dir(model_id, key) / std::to_string(part_number);
}

std::optional<uint64_t> Storage::part_size(int64_t model_id, const std::string& key, int64_t part_number) const {
    std::error_code error;
    const auto size = fs::file_size(part_path(model_id, key, part_number), error);
    if (error) return std::nullopt;
    return size;
}

void Storage::remove_part_dir(int64_t model_id, const std::string& key) const {
    std::error_code ignored;
    fs::remove_all(part_dir(model_id, key), ignored);
}

void Storage::remove_model_parts(int64_t model_id) const {
    std::error_code ignored;
    fs::remove_all(root_ / "parts" / std::to_string(model_id), ignored);
}

fs::path Storage::temp_path() const { return root_ / "tmp" / random_hex(12); }

void Storage::publish(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
}

}  // namespace svc
