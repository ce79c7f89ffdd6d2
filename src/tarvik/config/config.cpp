#include "tarvik/config/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tarvik/config/ca_bundle.hpp"
#include "tarvik/config/setting_values.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/text.hpp"

namespace tarvik::config {
namespace {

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
        // The refusal a command would fail with is the doctor's finding.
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
    record.exists = server_conf_exists(path);
    if (!record.exists) {
        record.error = "配置文件不存在";
        note_settings(record, nullptr);
        return record;
    }
    std::string bytes;
    try {
        bytes = server_conf_bytes(path);
    } catch (const FileSystemError& e) {
        // What stops the commands is the doctor's finding, not its failure.
        record.error = fmt::format("配置文件读取失败: {}", e.what());
        note_settings(record, nullptr);
        return record;
    }
    if (!text::is_utf8(bytes)) {
        record.error = "配置文件必须使用 UTF-8 编码";
        note_settings(record, nullptr);
        return record;
    }
    ParsedConf parsed = parse_server_conf_bytes(bytes);
    record.readable = true;
    const auto found = parsed.values.find("apikey");
    record.apikey = found == parsed.values.end() ? std::string() : found->second;
    record.apikey_present = !record.apikey->empty();
    record.invalid_lines = std::move(parsed.invalid_lines);
    if (!record.apikey_present) record.error = "配置文件中缺少非空 apikey";
    note_settings(record, &parsed);
    return record;
}

}  // namespace tarvik::config
