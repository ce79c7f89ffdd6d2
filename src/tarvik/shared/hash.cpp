#include "tarvik/shared/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <new>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::hash {

void Md5::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

namespace {

// Fetched once: looking the algorithm up for every digest takes the
// library's lock, which several hashing threads would queue on.
const EVP_MD* md5_algorithm() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
}

}  // namespace

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    reset();
}

void Md5::reset() {
    if (EVP_DigestInit_ex(context_.get(), md5_algorithm(), nullptr) != 1) throw InternalError("MD5 is not available");
}

Md5::~Md5() = default;

void Md5::update(const char* data, size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw InternalError("the MD5 digest failed");
}

std::string Md5::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) throw InternalError("the MD5 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

std::string md5_hex(std::string_view data) {
    Md5 md5;
    md5.update(data.data(), data.size());
    return md5.hex_digest();
}

FileHasher::FileHasher(size_t chunk_size) : chunk_size_(chunk_size == 0 ? DEFAULT_HASH_BLOCK : chunk_size) {}

std::string FileHasher::hash(FileHandle& file, const std::function<void(size_t)>& on_bytes) {
    // A file that fits one block is read in one call, into a block its size
    // (one more byte, to see its end): a small file touches no more memory.
    const auto fits = static_cast<uint64_t>(file.size_at_open()) + 1;
    const size_t wanted = fits <= chunk_size_ ? static_cast<size_t>(fits) : chunk_size_;
    if (fits > chunk_size_) {
        // Purely a hint: the file is read once, front to back.
        (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (capacity_ < wanted) {
        // Left uninitialised: only the pages a file touches get mapped.
        block_.reset();
        block_.reset(new char[wanted]);
        capacity_ = wanted;
    }
    md5_.reset();
    for (;;) {
        const size_t got = file.read(block_.get(), capacity_);
        if (got == 0) break;
        md5_.update(block_.get(), got);
        if (on_bytes) on_bytes(got);
    }
    file.close();
    return md5_.hex_digest();
}

std::string md5_file(const std::filesystem::path& path, size_t chunk_size,
                     const std::function<void(size_t)>& on_bytes) {
    FileHandle file(path, FileHandle::Mode::Read);
    return FileHasher(chunk_size).hash(file, on_bytes);
}

}  // namespace tarvik::hash
