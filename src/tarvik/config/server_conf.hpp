#pragma once
// The reader of ~/.ZAVR/server.conf for the commands: strict, read anew on
// every call. The doctor's non-failing inspection is config.hpp.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/config/settings.hpp"

namespace tarvik::config {

using ConfigMap = std::map<std::string, std::string>;

struct ParsedConf {
    ConfigMap values;
    std::vector<int> invalid_lines;     // 1-based, ascending
    std::map<std::string, int> lines;  // the line that set each key's value
};

/// Whether anything is at the path, links followed. A missing component, a
/// non-directory on the way, a dangling or looping link mean "missing"; any
/// other failure (a directory we may not search) is a FileSystemError.
bool server_conf_exists(const std::filesystem::path& path);

/// The file's bytes, read whole; FileSystemError when it cannot be read (a
/// FIFO or a device at the path fails instead of blocking the command).
std::string server_conf_bytes(const std::filesystem::path& path);

/// Parses the file's bytes; DecodingError when they are not valid UTF-8.
ParsedConf parse_server_conf_bytes(std::string_view bytes);

/// Reads and parses one file: server_conf_bytes, then parse_server_conf_bytes.
ParsedConf _parse_server_conf(const std::filesystem::path& path);

/// The file's values; FileNotFoundError when there is no file.
ConfigMap load_server_conf(const std::filesystem::path& path = settings::SERVER_CONF_PATH());

}  // namespace tarvik::config
