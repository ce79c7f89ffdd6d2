/*
 * Runs the upload's file scan with callbacks that drive a single progress row, then removes the
 * display and returns the scan's records.
 */
#include "cli/hash_progress.hpp"

#include <fmt/format.h>

#include "console/console.hpp"
#include "console/progress.hpp"

namespace cli {

std::vector<tarvik::files::LocalFile> scan_with_progress(const std::filesystem::path& local_path,
                                                         const std::optional<std::string>& remote_path, int jobs,
                                                         const tarvik::PathFilter& exclude) {
    console::Progress display(console::console(), console::Progress::Finished::Cleared);
    int row = -1;
    size_t files = 0;
    size_t started = 0;
    tarvik::files::ScanProgress progress;
    // Creates the row, so it has to run before the other two callbacks: until then row is -1 and
    // files is 0.
    progress.planned = [&](size_t count, int64_t bytes) {
        files = count;
        row = display.add_task("MD5", bytes);
    };
    progress.file_started = [&](const std::string& remote) {
        // The counter is raised before it is printed, so the first of three files shows as 1/3.
        display.describe(row, fmt::format("MD5 {}/{} {}", ++started, files, remote));
    };
    progress.hashed = [&](size_t bytes) { display.advance(row, static_cast<int64_t>(bytes)); };
    auto records = tarvik::files::scan_upload_files(local_path, remote_path, progress, jobs, exclude);
    // Gone before the session line, so the printed lines stay as they were.
    display.discard();
    return records;
}

}  // namespace cli
