#include "tarvik/config/ca_bundle.hpp"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::config {
namespace {

constexpr std::string_view LABEL = "CA 证书文件无效 / invalid CA bundle";

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// OpenSSL's reason for the last thing it refused, its queue left empty
// for whoever uses OpenSSL next (libcurl).
std::string openssl_reason() {
    std::string reasons;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        // "PEM lib", "ASN1 lib": only which library passed the failure on.
        if (reason == nullptr || std::string_view(reason).ends_with(" lib") ||
            reasons.find(reason) != std::string::npos) {
            continue;
        }
        reasons += (reasons.empty() ? "" : ", ") + std::string(reason);
    }
    return reasons.empty() ? "no certificate" : reasons;
}

// The bundle read as TLS will read it: OpenSSL loads the file into a store
// of roots (every PEM block must be sound), and at least one of them must
// be a certificate. Empty when it is usable, else OpenSSL's reason.
std::string unusable_certificates(const std::filesystem::path& path) {
    ERR_clear_error();
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) throw std::bad_alloc();
    if (X509_STORE_load_file(store.get(), path.c_str()) != 1) return openssl_reason();
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return {};
    }
    return "no certificate, only revocation lists";
}

}  // namespace

void check_ca_bundle(const std::filesystem::path& path, std::string_view source) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw FileNotFoundError(
                fmt::format("CA 证书文件不存在 / CA bundle not found: '{}' (from {})", path.string(), source));
        }
        throw InvalidValueError(fmt::format("{}: '{}' (from {}): [Errno {}] {}", LABEL, path.string(), source, error,
                                            std::strerror(error)));
    }
    if (!S_ISREG(info.st_mode)) {
        throw InvalidValueError(
            fmt::format("{}: '{}' (from {}) is not a regular file", LABEL, path.string(), source));
    }
    // A bundle that cannot be read is refused like one without a certificate,
    // naming where the setting came from.
    try {
        FileHandle file(path, FileHandle::Mode::Read);
    } catch (const FileSystemError& e) {
        throw InvalidValueError(fmt::format("{}: cannot read it (from {}): {}", LABEL, source, e.what()));
    }
    if (const std::string reason = unusable_certificates(path); !reason.empty()) {
        throw InvalidValueError(fmt::format("{}: '{}' (from {}) holds no PEM certificate that OpenSSL can load: {}",
                                            LABEL, path.string(), source, reason));
    }
}

}  // namespace tarvik::config
