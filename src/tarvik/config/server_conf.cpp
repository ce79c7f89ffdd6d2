/*
 * Turns server.conf into a map from key to value: the bytes are read whole, decoded from UTF-8 to
 * code points, split into lines, and each line is cut at its first equals sign. A line without a
 * usable key is noted by its number and skipped, whereas a failed read or decoding throws and
 * yields no values at all. Reading and parsing are separate calls, so that the inspection can
 * report an unreadable file and a wrongly encoded one differently.
 */
#include "tarvik/config/server_conf.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/text.hpp"

namespace tarvik::config {
namespace {

std::string system_error_text(int error, const std::filesystem::path& path) {
    return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string());
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Lines as str.splitlines() would give them: CR LF is one break, and a break
// at the very end starts no further line.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    // The views point into the caller's text, which must outlive them. An empty line in the middle
    // is kept, so positions match line numbers: "a\r\n\nb" gives "a", "" and "b".
    std::vector<std::u32string_view> lines;
    size_t start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        if (!is_line_break(text[pos])) {
            ++pos;
            continue;
        }
        lines.push_back(text.substr(start, pos - start));
        if (text[pos] == U'\r' && pos + 1 < text.size() && text[pos + 1] == U'\n') ++pos;
        start = ++pos;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

bool server_conf_exists(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return true;
    // Saved at once, since a later library call may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) return false;
    throw FileSystemError(system_error_text(error, path));
}

std::string server_conf_bytes(const std::filesystem::path& path) {
    FileHandle file(path, FileHandle::Mode::Read);
    std::string content;
    char buffer[65536];
    while (const size_t got = file.read(buffer, sizeof buffer)) content.append(buffer, got);
    file.close();
    return content;
}

ParsedConf parse_server_conf_bytes(std::string_view bytes) {
    const std::u32string content = text::decode_utf8_strict(bytes);
    ParsedConf parsed;
    int number = 0;
    for (std::u32string_view line : split_lines(content)) {
        ++number;
        line = text::trim(line);
        if (line.empty() || line.front() == U'#') continue;
        // Only the first equals sign separates, so "a=b=c" gives key "a" and value "b=c". A #
        // after the value is part of it: "jobs=4 # x" has the value "4 # x".
        const size_t equals = line.find(U'=');
        if (equals == std::u32string_view::npos) {
            parsed.invalid_lines.push_back(number);
            continue;
        }
        const auto key = text::trim(line.substr(0, equals));
        if (key.empty()) {
            parsed.invalid_lines.push_back(number);
            continue;
        }
        const std::string name = text::encode_utf8(key);
        // A repeated key overwrites its value and its line together, so the last one wins and each
        // key in values also has an entry in lines, which note_refused_settings relies on when it
        // calls lines.at. "key=" stores an empty value and is not an invalid line.
        parsed.values[name] = text::encode_utf8(text::trim(line.substr(equals + 1)));
        parsed.lines[name] = number;
    }
    return parsed;
}

ParsedConf _parse_server_conf(const std::filesystem::path& path) {
    return parse_server_conf_bytes(server_conf_bytes(path));
}

ConfigMap load_server_conf(const std::filesystem::path& path) {
    if (!server_conf_exists(path)) {
        throw FileNotFoundError(fmt::format("配置文件不存在: {}", path.string()));
    }
    return _parse_server_conf(path).values;
}

}  // namespace tarvik::config
