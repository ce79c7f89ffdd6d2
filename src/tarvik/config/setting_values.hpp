#pragma once
// The settings of one command: server.conf read once, together with the
// table's environment variables as the process has them. Each setting is
// checked only when a command asks for it, so a value that only transfers
// use never stops the other commands.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/config/server_conf.hpp"
#include "tarvik/config/setting_table.hpp"
#include "tarvik/config/settings.hpp"
#include "tarvik/shared/path_filter.hpp"

namespace tarvik::config {

/// Name to value of the table's variables that are set; an empty value
/// counts as set.
using VariableMap = std::map<std::string, std::string, std::less<>>;

/// The table's variables from the process's environment.
VariableMap setting_variables();

class SettingValues {
public:
    SettingValues(ConfigMap conf, VariableMap variables, std::filesystem::path conf_path);

    /// One reading of the environment and of the file (load_server_conf's
    /// failures). When the environment gives every required setting (the
    /// key in TARVIK_API_KEY), a missing file is no failure.
    static SettingValues load(const std::filesystem::path& path = settings::SERVER_CONF_PATH());

    /// The non-empty API key, or InvalidValueError "配置文件中缺少apikey: PATH".
    std::string api_key() const;

    /// The CA bundle to trust instead of the system's, checked (ca_bundle.hpp);
    /// nullopt when none is given.
    std::optional<std::filesystem::path> ca_bundle() const;

    /// The number of transfers that may run at once: the variable, else the
    /// file, else the default. A refused value is an InvalidValueError that
    /// names the value and where it came from.
    int transfer_jobs() const;
    /// How many more attempts a transfer's request gets after a failure
    /// worth another (0: none); refused values as for transfer_jobs().
    int transfer_retries() const;
    /// How long a transfer may move no byte before it fails; nullopt when
    /// not given (no limit); refused values as for transfer_jobs().
    std::optional<std::chrono::seconds> stall_timeout() const;
    /// How often the status lines come when the output is not a terminal;
    /// refused values as for transfer_jobs().
    std::chrono::seconds progress_interval() const;
    /// Where the record of the run goes: a file's path, or "-" for the
    /// error stream; nullopt when not given (no record).
    std::optional<std::string> events() const;

    /// The cap on bytes per second in each direction; nullopt when not
    /// given (no cap); refused values as for transfer_jobs().
    std::optional<int64_t> max_rate() const;

    /// The include and exclude patterns (a filter that takes every path
    /// when neither is given); refused values as for transfer_jobs().
    PathFilter path_filter() const;
    /// Only the exclude patterns, for the upload's scan.
    PathFilter exclude_filter() const;

    /// Where a setting's value comes from, and the value; nullopt when it is
    /// given neither by its variable nor by the file. An empty variable of a
    /// required setting counts as unset.
    struct Given {
        std::string value;
        std::string source;  // "the environment variable X" or "'key' in PATH"
    };
    std::optional<Given> given(const Setting& setting) const;

    /// The setting's value when its rule accepts it, its default when it is
    /// not given; a refused value, or a required one missing or empty, is an
    /// InvalidValueError.
    std::string checked(const Setting& setting) const;

private:
    ConfigMap conf_;
    VariableMap variables_;
    std::filesystem::path conf_path_;
};

/// "'key' in PATH": a value's source when it comes from the file.
std::string file_source(std::string_view key, const std::filesystem::path& conf_path);

/// "the environment variable NAME".
std::string variable_source(std::string_view variable);

}  // namespace tarvik::config
