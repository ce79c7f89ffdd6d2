#pragma once
// Environments, base URLs, the API key header and the configuration path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/config/version.hpp"

namespace tarvik::settings {

inline constexpr std::string_view DEFAULT_ENV = "prod";
inline constexpr std::string_view API_KEY_HEADER = "apikey";
inline constexpr std::string_view VERSION = PACKAGE_VERSION;

/// The environment table, rows in the order local, dev, beta, prod.
const std::vector<std::pair<std::string, std::string>>& SERVER_URLS();

/// Base URL of an environment, matched without regard to case; absent or
/// empty means DEFAULT_ENV. Throws InvalidValueError for an unknown name.
std::string resolve_server(const std::optional<std::string>& debug_env = std::nullopt);

/// Fixes SERVER_CONF_PATH from HOME (else the account database). Called once
/// at start; throws InvalidValueError when no home directory can be found.
void init_server_conf_path();

/// ~/.ZAVR/server.conf as fixed by init_server_conf_path (initialising it on
/// first use).
const std::filesystem::path& SERVER_CONF_PATH();

}  // namespace tarvik::settings
