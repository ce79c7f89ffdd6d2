/*
 * Turns a row of the settings table into a checked value. load() copies the environment's
 * variables and the file's entries into one object; given() then picks the winning text and its
 * source, checked() applies the row's rule or falls back to the default, and the typed getters
 * convert what checked() returns. No getter changes the stored maps, so given() and checked()
 * agree when a getter calls both.
 */
#include "tarvik/config/setting_values.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "tarvik/config/ca_bundle.hpp"
#include "tarvik/shared/errors.hpp"

namespace tarvik::config {

VariableMap setting_variables() {
    VariableMap variables;
    for (const Setting& row : SETTINGS()) {
        if (row.variable.empty()) continue;
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // A variable set to nothing is kept as an empty entry; load() and given() decide what that
        // means.
        if (const char* value = std::getenv(std::string(row.variable).c_str())) {
            variables.emplace(row.variable, value);
        }
    }
    return variables;
}

std::string file_source(std::string_view key, const std::filesystem::path& conf_path) {
    return fmt::format("'{}' in {}", key, conf_path.string());
}

std::string variable_source(std::string_view variable) {
    return fmt::format("the environment variable {}", variable);
}

SettingValues::SettingValues(ConfigMap conf, VariableMap variables, std::filesystem::path conf_path)
    : conf_(std::move(conf)), variables_(std::move(variables)), conf_path_(std::move(conf_path)) {}

SettingValues SettingValues::load(const std::filesystem::path& path) {
    // One snapshot of the environment for the whole command, taken first:
    // whether the file must exist depends on it.
    VariableMap variables = setting_variables();
    // One required row without a non-empty variable is enough to need the file. load_server_conf
    // then runs even when the file is absent, so its failure reaches the caller.
    bool file_needed = false;
    for (const Setting& row : SETTINGS()) {
        if (!row.required) continue;
        const auto found = row.variable.empty() ? variables.end() : variables.find(row.variable);
        if (found == variables.end() || found->second.empty()) file_needed = true;
    }
    // A file that is there is read even when it is not needed.
    ConfigMap conf = file_needed || server_conf_exists(path) ? load_server_conf(path) : ConfigMap{};
    return SettingValues(std::move(conf), std::move(variables), path);
}

std::optional<SettingValues::Given> SettingValues::given(const Setting& setting) const {
    if (!setting.variable.empty()) {
        // An empty variable of an optional setting still wins over the file: with jobs=4 in the
        // file and the variable set to "", the value is "" and the rule judges it. For a required
        // setting the same empty variable falls through to the file.
        if (const auto found = variables_.find(setting.variable);
            found != variables_.end() && !(setting.required && found->second.empty())) {
            return Given{found->second, variable_source(setting.variable)};
        }
    }
    if (const auto found = conf_.find(std::string(setting.key)); found != conf_.end()) {
        return Given{found->second, file_source(setting.key, conf_path_)};
    }
    return std::nullopt;
}

std::string SettingValues::checked(const Setting& setting) const {
    const std::optional<Given> value = given(setting);
    // An empty required value counts as missing: "apikey=" gives no key.
    if (setting.required && (!value || value->value.empty())) {
        throw InvalidValueError(fmt::format("配置文件中缺少{}: {}", setting.key, conf_path_.string()));
    }
    // The default does not pass through the rule, so a row's default must be text that its getter
    // can parse.
    if (!value) return std::string(setting.default_value);
    if (!setting.rule.accepts(value->value)) {
        throw InvalidValueError(refusal_message(setting, value->value, value->source));
    }
    return value->value;
}

std::string SettingValues::api_key() const { return checked(setting("apikey")); }

std::optional<std::filesystem::path> SettingValues::ca_bundle() const {
    const Setting& row = setting("ca_bundle");
    const std::optional<Given> value = given(row);
    if (!value) return std::nullopt;
    const std::filesystem::path path = checked(row);
    check_ca_bundle(path, value->source);
    return path;
}

int SettingValues::transfer_jobs() const {
    const Setting& jobs = setting("jobs");
    // The result is dereferenced without a test. This holds as long as accepts() refuses whatever
    // whole_number() cannot parse.
    return *jobs.rule.whole_number(checked(jobs));
}

int SettingValues::transfer_retries() const {
    const Setting& retries = setting("retries");
    return *retries.rule.whole_number(checked(retries));
}

std::optional<std::chrono::seconds> SettingValues::stall_timeout() const {
    const Setting& stall = setting("stall_timeout");
    // Asked before checked(), which would turn an unset value into the default text and lose the
    // difference between no limit and a number.
    if (!given(stall)) return std::nullopt;
    return std::chrono::seconds(*stall.rule.whole_number(checked(stall)));
}

std::chrono::seconds SettingValues::progress_interval() const {
    const Setting& interval = setting("progress_interval");
    return std::chrono::seconds(*interval.rule.whole_number(checked(interval)));
}

std::optional<std::string> SettingValues::events() const {
    const Setting& events = setting("events");
    if (!given(events)) return std::nullopt;
    return checked(events);
}

std::optional<int64_t> SettingValues::max_rate() const {
    const Setting& rate = setting("max_rate");
    if (!given(rate)) return std::nullopt;
    return ValueRule::byte_rate(checked(rate));
}

namespace {

std::vector<PathGlob> globs_of(const SettingValues& values, std::string_view key) {
    // checked() refused anything that does not parse.
    return *parse_path_globs(values.checked(setting(key)));
}

}  // namespace

PathFilter SettingValues::path_filter() const {
    return PathFilter(globs_of(*this, "include"), globs_of(*this, "exclude"));
}

// The include list is passed empty and its setting is not looked up, so a bad include pattern
// raises no error here.
PathFilter SettingValues::exclude_filter() const { return PathFilter({}, globs_of(*this, "exclude")); }

}  // namespace tarvik::config
