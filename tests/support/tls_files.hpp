#pragma once
// A self-signed certificate for 127.0.0.1, written as PEM files, for HTTPS
// test servers that no trusted root vouches for.

#include <filesystem>

namespace testing_support {

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

/// Writes cert.pem and key.pem into `dir` (an EC P-256 key, valid one hour,
/// subject and alternative name 127.0.0.1).
TlsFiles write_self_signed_certificate(const std::filesystem::path& dir);

}  // namespace testing_support
