#pragma once
// The doctor's non-failing inspection of ~/.ZAVR/server.conf and of the
// settings a command would use; the commands' strict reader is
// server_conf.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/config/settings.hpp"

namespace tarvik::config {

struct ConfigInspection {
    std::string path;
    bool exists = false;
    bool readable = false;
    bool apikey_present = false;
    std::vector<int> invalid_lines;  // also lines whose value a command would refuse
    std::optional<std::string> error;
    std::optional<std::string> apikey;  // present once the file was read, or given by a variable
    /// Where the key comes from when not from the file: "the environment
    /// variable TARVIK_API_KEY"; absent for the file.
    std::optional<std::string> apikey_source;
    /// The usable CA bundle a command would trust, "PATH (from SOURCE)";
    /// absent when none is given or it is refused (then in refused_settings).
    std::optional<std::string> ca_bundle;
    /// Why each refused setting value is refused (the message the command
    /// would fail with), variables and file alike, in the table's order.
    std::vector<std::string> refused_settings;
};

/// Never fails for a missing, unreadable, undecodable or incomplete file; a
/// failure of the existence test itself (e.g. EACCES on the way) does. The
/// table's variables are taken from the process's environment.
ConfigInspection inspect_server_conf(const std::filesystem::path& path = settings::SERVER_CONF_PATH());

}  // namespace tarvik::config
