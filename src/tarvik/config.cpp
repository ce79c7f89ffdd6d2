#include "tarvik/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tarvik/ca_bundle.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/file_handle.hpp"
#include "tarvik/setting_values.hpp"
#include "tarvik/text.hpp"

namespace tarvik::config {
namespace {

std::string system_error_text(int error, const std::filesystem::path& path) {
    return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string());
}

// The existence test: anything at the path, links followed. A missing
// component, a non-directory on the way, a dangling or looping link mean
// "missing"; any other failure (a directory we may not search) is raised.
bool conf_exists(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return true;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) return false;
    throw FileSystemError(system_error_text(error, path));
}

// A FIFO or device at the path fails here instead of blocking the command.
std::string read_whole_file(const std::filesystem::path& path) {
    FileHandle file(path, FileHandle::Mode::Read);
    std::string content;
    char buffer[65536];
    while (const size_t got = file.read(buffer, sizeof buffer)) content.append(buffer, got);
    file.close();
    return content;
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Lines as str.splitlines() would give them: CR LF is one break, and a break
// at the very end starts no further line.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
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

// Values a command would refuse. A refused file value also counts its line
// as invalid, even while a variable overrides it: it stops the commands as
// soon as the variable is gone.
void note_refused_settings(ConfigInspection& record, const ParsedConf* parsed) {
    const VariableMap variables = setting_variables();
    for (const Setting& row : SETTINGS()) {
        if (const auto found = variables.find(row.variable); !row.variable.empty() && found != variables.end()) {
            if (!row.rule.accepts(found->second)) {
                record.refused_settings.push_back(
                    refusal_message(row, found->second, variable_source(row.variable)));
            }
        }
        if (parsed == nullptr) continue;
        const auto value = parsed->values.find(std::string(row.key));
        if (value == parsed->values.end() || row.rule.accepts(value->second)) continue;
        record.refused_settings.push_back(refusal_message(row, value->second, file_source(row.key, record.path)));
        record.invalid_lines.push_back(parsed->lines.at(value->first));
    }
    std::sort(record.invalid_lines.begin(), record.invalid_lines.end());
}

}  // namespace

ParsedConf _parse_server_conf(const std::filesystem::path& path) {
    const std::u32string content = text::decode_utf8_strict(read_whole_file(path));
    ParsedConf parsed;
    int number = 0;
    for (std::u32string_view line : split_lines(content)) {
        ++number;
        line = text::trim(line);
        if (line.empty() || line.front() == U'#') continue;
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
        parsed.values[name] = text::encode_utf8(text::trim(line.substr(equals + 1)));
        parsed.lines[name] = number;
    }
    return parsed;
}

namespace {

// What the environment and the settings beyond the file add to a record: a
// key from TARVIK_API_KEY makes a missing file or a missing key in it no
// problem (a file that cannot be read still is: its other settings are
// unknown), and a CA bundle is checked as a command would check it.
void note_settings(ConfigInspection& record, const ParsedConf* parsed) {
    note_refused_settings(record, parsed);
    const VariableMap variables = setting_variables();
    const Setting& key = setting("apikey");
    const SettingValues values(parsed != nullptr ? parsed->values : ConfigMap{}, variables, record.path);
    if (const auto given = values.given(key); given && given->source == variable_source(key.variable)) {
        record.apikey = given->value;
        record.apikey_present = true;
        record.apikey_source = given->source;
        if (!record.exists || record.readable) record.error.reset();
    }
    const Setting& bundle = setting("ca_bundle");
    if (const auto given = values.given(bundle); given && bundle.rule.accepts(given->value)) {
        try {
            check_ca_bundle(given->value, given->source);
            record.ca_bundle = fmt::format("{} (from {})", given->value, given->source);
        } catch (const Error& e) {
            record.refused_settings.push_back(e.what());
        }
    }
}

}  // namespace

ConfigInspection inspect_server_conf(const std::filesystem::path& path) {
    ConfigInspection record;
    record.path = path.string();
    record.exists = conf_exists(path);
    if (!record.exists) {
        record.error = "配置文件不存在";
        note_settings(record, nullptr);
        return record;
    }
    ParsedConf parsed;
    try {
        parsed = _parse_server_conf(path);
    } catch (const FileSystemError& e) {
        record.error = fmt::format("配置文件读取失败: {}", e.what());
        note_settings(record, nullptr);
        return record;
    } catch (const DecodingError&) {
        record.error = "配置文件必须使用 UTF-8 编码";
        note_settings(record, nullptr);
        return record;
    }
    record.readable = true;
    const auto found = parsed.values.find("apikey");
    record.apikey = found == parsed.values.end() ? std::string() : found->second;
    record.apikey_present = !record.apikey->empty();
    record.invalid_lines = std::move(parsed.invalid_lines);
    if (!record.apikey_present) record.error = "配置文件中缺少非空 apikey";
    note_settings(record, &parsed);
    return record;
}

ConfigMap load_server_conf(const std::filesystem::path& path) {
    if (!conf_exists(path)) {
        throw FileNotFoundError(fmt::format("配置文件不存在: {}", path.string()));
    }
    return _parse_server_conf(path).values;
}

std::string load_api_key(const std::filesystem::path& path) { return SettingValues::load(path).api_key(); }

}  // namespace tarvik::config
