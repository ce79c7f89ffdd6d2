#pragma once
// How many transfers upload and download may run at once: the key `jobs` of
// server.conf, overridden by the environment variable TARVIK_JOBS. 1, the
// default, sends one request after the other.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/config.hpp"
#include "tarvik/settings.hpp"

namespace tarvik::config {

inline constexpr std::string_view JOBS_KEY = "jobs";
inline constexpr std::string_view JOBS_VARIABLE = "TARVIK_JOBS";
inline constexpr int DEFAULT_JOBS = 1;
inline constexpr int MAX_JOBS = 32;

/// The number of transfers from the variable's value when it is set, else
/// from the map's `jobs`, else DEFAULT_JOBS. A value that is not a whole
/// number from 1 to MAX_JOBS (decimal digits only) is an InvalidValueError
/// that names the value and where it came from.
int transfer_jobs(const std::optional<std::string>& variable, const ConfigMap& conf,
                  const std::filesystem::path& conf_path);

/// transfer_jobs of the process's environment and the configuration file.
int load_transfer_jobs(const std::filesystem::path& path = settings::SERVER_CONF_PATH());

}  // namespace tarvik::config
