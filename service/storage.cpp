/*
 * Turns hashes, model ids and part numbers into paths under one data directory and does the file
 * work there: sizes, listings, removal, renames and flushing. The constructor locks the directory
 * before it touches the layout, and the lock's descriptor stays open for the object's lifetime
 * because sync() uses it too. New content starts at a path from temp_path() and reaches its final
 * name through publish(). No list of files is kept in memory, so sizes and listings reflect the
 * disk at the time of the call.
 */
#include "storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "random_id.hpp"

namespace svc {

namespace fs = std::filesystem;

namespace {

// With a suitable max_size the text can go to std::stoll without overflow: 18 digits always fit in
// an int64_t, whose largest value has 19.
bool all_digits(const std::string& text, size_t max_size) {
    return !text.empty() && text.size() <= max_size &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lower_hex(const std::string& text, size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Storage::Storage(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    // canonical() needs an existing path, hence the creation first. The result is absolute, so a
    // later change of working directory does not move the store.
    root_ = fs::canonical(root_);
    lock_fd_ = ::open((root_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) throw std::runtime_error("cannot open the lock file in " + root_.string());
    // LOCK_NB makes a second service fail at once instead of waiting. The destructor does not run
    // when a constructor throws, so the descriptor is closed by hand here.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        throw std::runtime_error("the data directory " + root_.string() + " is in use by another service");
    }
    fs::create_directories(root_ / "blobs");
    fs::create_directories(root_ / "parts");
    // Leftovers of writes cut short by a crash.
    fs::remove_all(root_ / "tmp");
    // Emptying tmp/ has to come after the lock is held, or it would delete files that a running
    // service is still writing.
    fs::create_directories(root_ / "tmp");
}

Storage::~Storage() {
    // Closing the descriptor also gives up the flock.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The first two characters pick the bucket: a hash starting with "ab12" lies in blobs/ab/. This
// spreads the blobs over up to 256 directories.
fs::path Storage::blob_path(const std::string& md5) const { return root_ / "blobs" / md5.substr(0, 2) / md5; }

std::optional<uint64_t> Storage::blob_size(const std::string& md5) const {
    std::error_code error;
    const auto size = fs::file_size(blob_path(md5), error);
    // Any failure to read the size, not just a missing file, comes back as nullopt.
    if (error) return std::nullopt;
    return size;
}

// A missing file is no error, and a failed removal goes unreported.
void Storage::remove_blob(const std::string& md5) const {
    std::error_code ignored;
    fs::remove(blob_path(md5), ignored);
}

std::vector<std::string> Storage::blob_files() const {
    std::vector<std::string> out;
    for (const auto& bucket : fs::directory_iterator(root_ / "blobs")) {
        if (!bucket.is_directory()) continue;
        for (const auto& item : fs::directory_iterator(bucket.path())) {
            const std::string name = item.path().filename().string();
            // A file counts only where blob_path() would look for it, so a hash in the wrong
            // bucket is left out. Unlike part_files(), this listing deletes nothing.
            if (item.is_regular_file() && lower_hex(name, 32) && name.compare(0, 2, bucket.path().filename().string()) == 0) {
                out.push_back(name);
            }
        }
    }
    return out;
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

// Removes the one file and leaves its key directory, even when that is now empty;
// remove_part_dir() takes the directory as well.
void Storage::remove_part(int64_t model_id, const std::string& key, int64_t part_number) const {
    std::error_code ignored;
    fs::remove(part_path(model_id, key, part_number), ignored);
}

void Storage::remove_part_dir(int64_t model_id, const std::string& key) const {
    std::error_code ignored;
    fs::remove_all(part_dir(model_id, key), ignored);
}

void Storage::remove_model_parts(int64_t model_id) const {
    std::error_code ignored;
    fs::remove_all(root_ / "parts" / std::to_string(model_id), ignored);
}

std::vector<std::tuple<int64_t, std::string, int64_t>> Storage::part_files() const {
    std::vector<std::tuple<int64_t, std::string, int64_t>> out;
    // Strays are collected first and deleted after the loops, because whether a directory iterator
    // notices changes made during the walk is unspecified.
    std::vector<fs::path> strays;
    for (const auto& model : fs::directory_iterator(root_ / "parts")) {
        const std::string model_name = model.path().filename().string();
        if (!model.is_directory() || !all_digits(model_name, 18)) {
            strays.push_back(model.path());
            continue;
        }
        for (const auto& key : fs::directory_iterator(model.path())) {
            const std::string key_name = key.path().filename().string();
            if (!key.is_directory() || !lower_hex(key_name, 32)) {
                strays.push_back(key.path());
                continue;
            }
            for (const auto& part : fs::directory_iterator(key.path())) {
                const std::string number = part.path().filename().string();
                if (!part.is_regular_file() || !all_digits(number, 9)) {
                    strays.push_back(part.path());
                    continue;
                }
                // The digit checks above bound both numbers (18 and 9 digits), so neither stoll
                // can throw.
                out.emplace_back(std::stoll(model_name), key_name, std::stoll(number));
            }
        }
    }
    for (const auto& stray : strays) {
        std::error_code ignored;
        fs::remove_all(stray, ignored);
    }
    return out;
}

// Only makes up a name; nothing is created or reserved on disk.
fs::path Storage::temp_path() const { return root_ / "tmp" / random_hex(12); }

void Storage::publish(const fs::path& from, const fs::path& to) {
    // The first blob of a bucket or first part of a key has no directory yet, and rename() does
    // not create one.
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
}

fs::path Storage::link_to_temp(const fs::path& from) const {
    const fs::path temp = temp_path();
    fs::create_hard_link(from, temp);
    return temp;
}

void Storage::sync() const {
    // syncfs() covers the file system that holds the data directory: file
    // contents, new directory entries and renames alike.
    if (::syncfs(lock_fd_) != 0) {
        throw std::runtime_error("cannot sync " + root_.string() + ": " + std::strerror(errno));
    }
}

}  // namespace svc
