/*
 * Streams a file through one MD5 context block by block, so memory use follows the block size
 * rather than the file size, and turns the digest into hexadecimal text. A failing init, update or
 * final step ends in one FileSystemError that names the path.
 */
#include "tarvik/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

#include "tarvik/errors.hpp"
#include "tarvik/file_handle.hpp"

namespace tarvik::hash {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void digest_failure(const std::filesystem::path& path) {
    throw FileSystemError("cannot compute the MD5 digest of '" + path.string() + "'");
}

}  // namespace

std::string md5_file(const std::filesystem::path& path, size_t chunk_size,
                     const std::function<void(size_t)>& on_bytes) {
    // A zero-sized block could carry no data, and a read of zero bytes is what ends the loop
    // below.
    if (chunk_size == 0) chunk_size = DEFAULT_HASH_BLOCK;
    FileHandle file(path, FileHandle::Mode::Read);
    // Purely a hint: the file is read once, front to back.
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context) throw std::bad_alloc();
    if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) digest_failure(path);

    // Left uninitialised: only the pages a small file touches get mapped.
    std::unique_ptr<char[]> block(new char[chunk_size]);
    for (;;) {
        const size_t got = file.read(block.get(), chunk_size);
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), block.get(), got) != 1) digest_failure(path);
        // Receives this block's size, not a running total; an exception thrown here abandons the
        // hash.
        if (on_bytes) on_bytes(got);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) digest_failure(path);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // High nibble first: byte 0x3A becomes "3a", so MD5's 16 bytes give 32 characters.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    file.close();
    return text;
}

}  // namespace tarvik::hash
