/*
 * Finds the number of parallel transfers by handing just the variable and the map to a temporary
 * SettingValues, whose transfer_jobs() applies precedence, rule and default.
 */
#include "tarvik/transfer_jobs.hpp"

#include <cstdlib>

#include "tarvik/setting_values.hpp"

namespace tarvik::config {

int transfer_jobs(const std::optional<std::string>& variable, const ConfigMap& conf,
                  const std::filesystem::path& conf_path) {
    VariableMap variables;
    if (variable) variables.emplace(JOBS_VARIABLE, *variable);
    return SettingValues(conf, std::move(variables), conf_path).transfer_jobs();
}

int load_transfer_jobs(const std::filesystem::path& path) {
    // Null means unset; an empty value is not null, so it decides too.
    const char* variable = std::getenv(std::string(JOBS_VARIABLE).c_str());
    // The file is read only when the variable does not decide.
    if (variable != nullptr) return transfer_jobs(std::string(variable), {}, path);
    return transfer_jobs(std::nullopt, load_server_conf(path), path);
}

}  // namespace tarvik::config
