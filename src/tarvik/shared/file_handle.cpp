/*
 * Opens regular files and moves bytes through a descriptor that one handle owns at a time. Opening
 * turns the mode into flags, then checks the file's status before the handle can be used, so a
 * FIFO or device is turned away. Reads, writes and copies retry when a signal interrupts them, and
 * other failures become exceptions that carry the path. Moving a handle leaves -1 behind, which
 * the destructor and close() take as nothing to do.
 */
#include "tarvik/shared/file_handle.hpp"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik {
namespace {

// Call it right after the failed system call: errno is saved first because building the message
// may change it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    const int error = errno;
    throw FileSystemError(fmt::format("{} '{}': [Errno {}] {}", what, path.string(), error, std::strerror(error)));
}

}  // namespace

FileHandle::FileHandle(const std::filesystem::path& path, Mode mode) : FileHandle(AT_FDCWD, path.c_str(), path, mode) {}

FileHandle::FileHandle(int folder, const char* name, std::filesystem::path path, Mode mode) : path_(std::move(path)) {
    // O_NONBLOCK: opening a FIFO or a device must never wait for a peer; only
    // regular files are accepted below, and for them the flag changes nothing.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        // Written files are never reached through a link: a planted link would
        // send the bytes somewhere the user did not choose.
        case Mode::Create: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
        case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW; break;
        // Without O_CREAT a missing file is an error here, not a new empty one.
        case Mode::Update: flags |= O_WRONLY | O_NOFOLLOW; break;
    }
    do {
        fd_ = ::openat(folder, name, flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        // O_NOFOLLOW reports a link in the last path component as ELOOP. Read follows links, so
        // there ELOOP means a chain too long to resolve and gets the general message.
        if (errno == ELOOP && mode != Mode::Read) {
            throw FileSystemError(fmt::format("refusing to write through the symbolic link '{}'", path_.string()));
        }
        // Opening a FIFO for writing without a reader gives ENXIO under O_NONBLOCK, before the
        // status check below could name the problem.
        if (errno == ENXIO) {
            throw FileSystemError(fmt::format("'{}' is not a regular file", path_.string()));
        }
        fail("cannot open", path_);
    }
    // The constructor owns the descriptor until it returns.
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
        // close() may overwrite errno, which fail() reads, so the fstat error is put back. The
        // descriptor is closed by hand because a constructor that throws never runs the
        // destructor.
        const int error = errno;
        ::close(std::exchange(fd_, -1));
        errno = error;
        fail("cannot read the status of", path_);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(std::exchange(fd_, -1));
        throw FileSystemError(fmt::format("'{}' is not a regular file", path_.string()));
    }
    // O_NONBLOCK stays: reads and writes of a regular file never take it
    // into account, and clearing it would cost two calls for every file.
    size_at_open_ = static_cast<int64_t>(info.st_size);
}

// size_at_open_ stays 0, which fits a file just created empty. Both descriptors share one file
// position, so a write through either moves the other.
FileHandle FileHandle::duplicate_of_new(int fd, const std::filesystem::path& path) {
    FileHandle handle;
    handle.path_ = path;
    handle.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (handle.fd_ < 0) fail("cannot open", path);
    return handle;
}

// A failed close goes unreported here, since a destructor must not throw; call close() first where
// lost writes matter.
FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_at_open_(other.size_at_open_), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, moving a handle onto itself would close its own descriptor and keep the
    // dead number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_at_open_ = other.size_at_open_;
        path_ = std::move(other.path_);
    }
    return *this;
}

// May return fewer bytes than asked for, so only 0 means end of file.
size_t FileHandle::read(char* buffer, size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) fail("cannot read", path_);
    }
}

size_t FileHandle::read_at(char* buffer, size_t size, int64_t offset) const {
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) fail("cannot read", path_);
    }
}

void FileHandle::write(const char* data, size_t size) {
    // One call may take only part of the data: if 600 of 1000 bytes go out, the next round sends
    // the remaining 400. After a failure, the bytes already written stay in the file.
    while (size > 0) {
        const ssize_t put = ::write(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path_);
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
}

void FileHandle::seek(int64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail("cannot seek in", path_);
}

int64_t FileHandle::position() const {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) fail("cannot seek in", path_);
    return static_cast<int64_t>(at);
}

// This file must be open for writing but not in Append mode, where the kernel ignores the chosen
// offset or refuses the copy. Only the copy by hand moves this file's position, so seek before
// relying on it afterwards.
void FileHandle::copy_from(const FileHandle& source, int64_t source_offset, int64_t length, int64_t at) {
    auto in = static_cast<off_t>(source_offset);
    auto out = static_cast<off_t>(at);
    int64_t left = length;
    bool in_kernel = true;
    std::vector<char> buffer;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, MiB));
        ssize_t moved = -1;
        if (in_kernel) {
            moved = ::copy_file_range(source.fd_, &in, fd_, &out, want, 0);
            // A failed call leaves `in` and `out` as they were, so the copy by hand goes on
            // exactly where the kernel stopped.
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                in_kernel = false;  // another file system or an old kernel: copy by hand
                continue;
            }
            if (moved < 0 && errno == EINTR) continue;
            if (moved < 0) fail("cannot copy into", path_);
        } else {
            buffer.resize(want);
            moved = static_cast<ssize_t>(source.read_at(buffer.data(), want, in));
            if (moved > 0) {
                seek(out);
                write(buffer.data(), static_cast<size_t>(moved));
                in += moved;
                out += moved;
            }
        }
        // Bytes are still due but the source has none left; without this check the loop would
        // never end.
        if (moved == 0) {
            throw FileSystemError(fmt::format("'{}' ended {} bytes early", source.path_.string(), left));
        }
        left -= moved;
    }
}

void FileHandle::sync() {
    if (::fsync(fd_) != 0) fail("cannot sync", path_);
}

void FileHandle::close() {
    if (fd_ < 0) return;
    // The handle lets go of the number before closing, because Linux frees it even when close()
    // reports an error. A second close could hit a file that has since been given the same number;
    // for the same reason EINTR is not retried.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) fail("cannot close", path_);
}

}  // namespace tarvik
