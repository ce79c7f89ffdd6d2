#pragma once
// RAII wrapper of a POSIX file descriptor, for raw reads at offsets and
// appends. Failures throw FileSystemError naming the path.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tarvik {

inline constexpr int64_t MiB = 1048576;
/// File content moves in pieces of this size both ways: the most one read
/// of an upload part asks for, and the unit in which a download is written
/// (so an interrupted one resumes from a piece boundary).
inline constexpr size_t PIECE_SIZE = static_cast<size_t>(MiB);
/// The largest size taken for a file: 1 PiB, 64 times the most ext4 holds
/// in one file and beyond any disk a model is kept on, yet far enough from
/// int64's end that offsets, segment ends and sums of sizes never overflow.
/// A listed size above it (9223372036854775807, a common "unknown" marker,
/// above all) is refused as invalid before any arithmetic.
inline constexpr int64_t MOST_FILE_BYTES = int64_t(1) << 50;

class FileHandle {
public:
    /// Update: an existing file, written at chosen offsets, never truncated.
    enum class Mode { Read, Create, Append, Update };

    FileHandle() = default;
    FileHandle(const std::filesystem::path& path, Mode mode);
    /// Opens `name` inside the open folder `folder` (a descriptor), so that
    /// the folder's own path is not walked again; `path` is the whole path,
    /// for messages.
    FileHandle(int folder, const char* name, std::filesystem::path path, Mode mode);
    /// A second descriptor (dup) of `fd`, a regular file this run has just
    /// created empty and still holds open: it shares that opening (its lock
    /// included) without the path being looked up and opened again.
    static FileHandle duplicate_of_new(int fd, const std::filesystem::path& path);
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool is_open() const { return fd_ >= 0; }
    /// Reads up to `size` bytes at the current position; 0 at end of file.
    size_t read(char* buffer, size_t size);
    /// Reads up to `size` bytes at `offset`, leaving the position alone (so
    /// several parts of one file can be read in turn); 0 at end of file.
    size_t read_at(char* buffer, size_t size, int64_t offset) const;
    /// Writes all `size` bytes.
    void write(const char* data, size_t size);
    void seek(int64_t offset);
    /// The current position, where read() goes on.
    int64_t position() const;
    /// Copies `length` bytes of `source` from `source_offset` into this file
    /// at `at` (in the kernel where it can; in 1 MiB pieces otherwise).
    /// Fails when `source` ends early.
    void copy_from(const FileHandle& source, int64_t source_offset, int64_t length, int64_t at);
    /// Forces what was written to the disk (fsync).
    void sync();
    /// Closes and reports a failed close (lost writes) as an error.
    void close();
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    /// Its size when it was opened (the status the opening checked).
    int64_t size_at_open() const { return size_at_open_; }

private:
    int fd_ = -1;
    int64_t size_at_open_ = 0;
    std::filesystem::path path_;
};

}  // namespace tarvik
