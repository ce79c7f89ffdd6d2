#pragma once
// Small POSIX file helpers: an owning descriptor and whole-file writes that
// replace their target atomically.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace svc {

/// Owns one POSIX file descriptor; every failure is a std::runtime_error
/// that names the file.
class Fd {
public:
    Fd() = default;
    static Fd open_read(const std::filesystem::path& path);
    static Fd create_new(const std::filesystem::path& path);  // fails when it exists
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    bool is_open() const { return fd_ >= 0; }
    /// Reads up to `size` bytes at `offset`; 0 at the end of the file.
    size_t pread_some(char* buffer, size_t size, uint64_t offset) const;
    size_t read_some(char* buffer, size_t size) const;
    void write_all(const char* data, size_t size) const;
    void sync() const;
    void close();

private:
    Fd(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

/// Writes `content` to a fresh file next to `path`, syncs it and renames it
/// over `path`, so a crash leaves either the old or the new content.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

/// A random identifier of `bytes` random bytes written as lowercase hex.
std::string random_hex(size_t bytes);

/// Lowercase hex MD5 of a text.
std::string md5_hex(std::string_view text);

/// Incremental MD5.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const char* data, size_t size);
    std::string hex();  // finishes the digest

private:
    void* ctx_;
};

}  // namespace svc
