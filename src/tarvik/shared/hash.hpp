#pragma once
// MD5 content hashes, as the service compares them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tarvik {
class FileHandle;
}

namespace tarvik::hash {

inline constexpr size_t DEFAULT_HASH_BLOCK = 8388608;  // 8 MiB

/// An MD5 digest fed in blocks. Throws InternalError should the digest
/// itself fail.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const char* data, size_t size);
    /// Finishes the digest: 32 lowercase hexadecimal digits.
    std::string hex_digest();
    /// Starts a new digest in the same context (no allocation).
    void reset();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

/// Hashes files one after another with one digest context and one read
/// block, both kept from file to file: a file costs its open, status, reads
/// and close, not an allocation. The block grows to the largest file seen,
/// up to `chunk_size`. One per thread.
class FileHasher {
public:
    explicit FileHasher(size_t chunk_size = DEFAULT_HASH_BLOCK);

    /// MD5 of what is left to read of `file` (read to its end in blocks of up
    /// to `chunk_size`), as 32 lowercase hexadecimal digits; closes `file`.
    /// `on_bytes`, when set, hears of every block as it is hashed.
    std::string hash(FileHandle& file, const std::function<void(size_t)>& on_bytes = {});

private:
    size_t chunk_size_;
    Md5 md5_;
    std::unique_ptr<char[]> block_;
    size_t capacity_ = 0;
};

/// MD5 of a text, as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view data);

/// MD5 of the whole content as 32 lowercase hexadecimal digits, read in
/// blocks of `chunk_size` bytes through one digest context. Throws
/// FileSystemError when the file cannot be opened or read. `on_bytes`, when
/// set, hears of every block as it is hashed.
std::string md5_file(const std::filesystem::path& path, size_t chunk_size = DEFAULT_HASH_BLOCK,
                     const std::function<void(size_t)>& on_bytes = {});

}  // namespace tarvik::hash
