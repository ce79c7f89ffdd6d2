#pragma once
// How many transfers upload and download may run at once, for callers that
// read it on their own; the command frame takes it from SettingValues with
// the API key, from the same reading of server.conf.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/config.hpp"
#include "tarvik/settings.hpp"

namespace tarvik::config {

inline constexpr std::string_view JOBS_KEY = "jobs";
inline constexpr std::string_view JOBS_VARIABLE = "TARVIK_JOBS";

/// The number of transfers from the variable's value when it is set, else
/// from the map's `jobs`, else the table's default; a refused value is the
/// InvalidValueError of SettingValues::transfer_jobs.
int transfer_jobs(const std::optional<std::string>& variable, const ConfigMap& conf,
                  const std::filesystem::path& conf_path);

/// transfer_jobs of the process's environment and the configuration file.
int load_transfer_jobs(const std::filesystem::path& path = settings::SERVER_CONF_PATH());

}  // namespace tarvik::config
