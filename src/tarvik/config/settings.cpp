/*
 * Finds the server's base URL and the path of server.conf. resolve_server() looks the
 * environment's name up in a fixed table. The path is built from the home directory and kept in a
 * function-local slot, which init_server_conf_path() fills and SERVER_CONF_PATH() reads, filling
 * it first when empty. The slot is written without a lock, so fill it before other threads read
 * it.
 */
#include "tarvik/config/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik::settings {
namespace {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string ascii_lower(std::string text) {
    // std::tolower is defined only for unsigned char values and EOF; the lambda's parameter type
    // keeps a negative char, as in UTF-8 text, out of it.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::filesystem::path> home_directory() {
    // An empty HOME counts as unset; taken as it is, it would give a path relative to the working
    // directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    // No usable HOME: ask the account database, as a login shell would.
    long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with no entry found, so `found` is tested too. pw_dir points into
    // `buffer`, and the returned path holds its own copy.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path>& conf_path_slot() {
    static std::optional<std::filesystem::path> path;
    return path;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& SERVER_URLS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"local", "http://127.0.0.1:8585"},
        {"dev", TARVIK_DEV_URL},
        {"beta", TARVIK_BETA_URL},
        {"prod", TARVIK_PROD_URL},
    };
    return table;
}

std::string resolve_server(const std::optional<std::string>& debug_env) {
    const std::string name =
        (debug_env && !debug_env->empty()) ? *debug_env : std::string(DEFAULT_ENV);
    // Case is folded, white space is not trimmed: " prod" is not an environment.
    const std::string folded = ascii_lower(name);
    for (const auto& [env, url] : SERVER_URLS()) {
        if (env == folded) return strip_trailing_slashes(url);
    }
    std::vector<std::string> allowed;
    for (const auto& row : SERVER_URLS()) allowed.push_back(row.first);
    // Sorted for the message only, which lists "beta, dev, local, prod" whatever the table's
    // order.
    std::sort(allowed.begin(), allowed.end());
    throw InvalidValueError(
        fmt::format("未知debug环境: {}，可选值: {}", name, fmt::join(allowed, ", ")));
}

void init_server_conf_path() {
    auto home = home_directory();
    if (!home) {
        throw InvalidValueError(
            "无法确定用户主目录 (HOME 未设置且账户数据库中没有当前用户) / "
            "cannot determine the home directory: HOME is not set and the account has no entry");
    }
    // A second call replaces the path in place, so references handed out earlier see the new one.
    conf_path_slot() = *home / ".ZAVR" / "server.conf";
}

const std::filesystem::path& SERVER_CONF_PATH() {
    if (!conf_path_slot()) init_server_conf_path();
    return *conf_path_slot();
}

}  // namespace tarvik::settings
