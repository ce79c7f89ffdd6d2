#pragma once
// The CA bundle a user names (setting ca_bundle): a PEM file of trusted
// roots used instead of the system's. It is checked before any request, so
// a wrong path fails as a configuration problem, not as a TLS failure on
// the first request.

#include <filesystem>
#include <string_view>

namespace tarvik::config {

/// Throws FileNotFoundError when nothing is at `path`, InvalidValueError
/// when it cannot be read or OpenSSL cannot load it as TLS will (a broken
/// PEM block, or no certificate at all). Every message names the file and
/// `source` ("the environment variable X", "'key' in PATH").
void check_ca_bundle(const std::filesystem::path& path, std::string_view source);

}  // namespace tarvik::config
