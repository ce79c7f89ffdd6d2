#pragma once
// A test certificate authority and a server certificate for 127.0.0.1 that
// it signs, written as PEM files: what a company proxy that re-signs TLS
// looks like to the client, a root that only a named CA bundle vouches for.

#include <filesystem>

namespace testing_support {

struct SignedServerFiles {
    std::filesystem::path ca_certificate;  // the root, as a CA bundle names it
    std::filesystem::path certificate;     // the server's, signed by the root
    std::filesystem::path key;             // the server's private key
};

/// Writes ca.pem, server-cert.pem and server-key.pem into `dir` (EC P-256
/// keys, valid one hour; the server's alternative name is 127.0.0.1).
/// `common_name` tells two authorities apart.
SignedServerFiles write_ca_signed_certificate(const std::filesystem::path& dir,
                                              const char* common_name = "tarvik test root");

}  // namespace testing_support
