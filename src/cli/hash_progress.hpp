#pragma once
// The upload's hashing phase made visible: a live row on a terminal, a
// status line now and then when piped; nothing of it stays in the output.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/upload/files.hpp"

namespace cli {

/// scan_upload_files, hashing up to `jobs` files at once (as the cores
/// allow), with a display of the hashing while it runs.
std::vector<tarvik::files::LocalFile> scan_with_progress(const std::filesystem::path& local_path,
                                                         const std::optional<std::string>& remote_path, int jobs,
                                                         const tarvik::PathFilter& exclude = {});

}  // namespace cli
