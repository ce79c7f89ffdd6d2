#include "tarvik/config/ca_bundle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::config {
namespace {

constexpr std::string_view PEM_CERTIFICATE = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view LABEL = "CA 证书文件无效 / invalid CA bundle";

// Read in pieces, keeping the tail of each so that a marker across two
// pieces is still seen; a bundle of any size needs only one piece of memory.
bool holds_pem_certificate(FileHandle& file) {
    std::string window;
    std::string piece(64 * 1024, '\0');
    while (const size_t got = file.read(piece.data(), piece.size())) {
        window.append(piece.data(), got);
        if (window.find(PEM_CERTIFICATE) != std::string::npos) return true;
        window.erase(0, window.size() - std::min(window.size(), PEM_CERTIFICATE.size() - 1));
    }
    return false;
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
    bool found = false;
    // A bundle that cannot be read is refused like one without a certificate,
    // naming where the setting came from.
    try {
        FileHandle file(path, FileHandle::Mode::Read);
        found = holds_pem_certificate(file);
    } catch (const FileSystemError& e) {
        throw InvalidValueError(fmt::format("{}: cannot read it (from {}): {}", LABEL, source, e.what()));
    }
    if (!found) {
        throw InvalidValueError(fmt::format("{}: '{}' (from {}) holds no PEM certificate (\"{}\")", LABEL,
                                            path.string(), source, PEM_CERTIFICATE));
    }
}

}  // namespace tarvik::config
