/*
 * Wraps POSIX file calls in an owning descriptor, and builds atomic file replacement, random hex
 * names and MD5 digests on top. Reads and writes retry when a signal interrupts them, and other
 * errors become exceptions with the path and the errno text.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

namespace svc {
namespace {

// Call it straight after the failing system call, since errno is read here.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

Fd Fd::open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path);
    return Fd(fd, path);
}

Fd Fd::create_new(const std::filesystem::path& path) {
    // O_EXCL makes the open fail if the path exists, so an existing file is never truncated or
    // shared.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create", path);
    return Fd(fd, path);
}

Fd::~Fd() { close(); }

Fd::Fd(Fd&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and then lose it.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// Leaves the descriptor's own file position alone, unlike read_some. Fewer bytes than asked may
// come back, so callers loop until 0.
size_t Fd::pread_some(char* buffer, size_t size, uint64_t offset) const {
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) fail("cannot read", path_);
    }
}

size_t Fd::read_some(char* buffer, size_t size) const {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) fail("cannot read", path_);
    }
}

void Fd::write_all(const char* data, size_t size) const {
    while (size > 0) {
        const ssize_t put = ::write(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path_);
        }
        // write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
        // byte 4 with 6 left.
        data += put;
        size -= static_cast<size_t>(put);
    }
}

void Fd::sync() const {
    if (::fsync(fd_) != 0) fail("cannot sync", path_);
}

void Fd::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as gone, so a second close, or the destructor after an explicit
        // close, does nothing.
        fd_ = -1;
    }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // Six random bytes give a 12-digit suffix.
    const std::filesystem::path temp = path.string() + ".tmp-" + random_hex(6);
    try {
        Fd out = Fd::create_new(temp);
        out.write_all(content.data(), content.size());
        // Synced before the rename, so the new name cannot point at content that has not reached
        // the disk.
        out.sync();
        out.close();
        std::filesystem::rename(temp, path);
    } catch (...) {
        // The non-throwing remove keeps a clean-up error from replacing the original exception.
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw;
    }
}

std::string random_hex(size_t bytes) {
    // One engine per thread, seeded on that thread's first call, so no lock is needed.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned>(engine() & 0xffU);
        // High half first: byte 0x3f becomes "3f".
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0xfU];
    }
    return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
        // The destructor does not run after a throw here, so the context is freed by hand; freeing
        // null is harmless.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error("MD5 is not available");
    }
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::update(const char* data, size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1) throw std::runtime_error("MD5 update failed");
}

// Finalizing ends the context's run, so call this once, after the last update. MD5's 16 bytes give
// 32 digits.
std::string Md5::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length) != 1) {
        throw std::runtime_error("MD5 final failed");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += DIGITS[digest[i] >> 4];
        out += DIGITS[digest[i] & 0xfU];
    }
    return out;
}

std::string md5_hex(std::string_view text) {
    Md5 md5;
    md5.update(text.data(), text.size());
    return md5.hex();
}

}  // namespace svc
