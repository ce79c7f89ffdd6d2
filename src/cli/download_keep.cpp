#include "cli/download_keep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "console/console.hpp"
#include "console/progress.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/hash.hpp"
#include "tarvik/shared/hash_jobs.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

struct Candidate {
    size_t index = 0;
    fs::path target;
    int64_t size = 0;
    std::string md5;
};

// Targets that exist as regular files of the listed size, for files the
// listing gives a hash; refused paths fail later, in their turn.
std::vector<Candidate> candidates_of(const PlannedFiles& files, const DownloadRequest& request) {
    std::vector<Candidate> candidates;
    for (size_t index = 0; index < files.size(); ++index) {
        const PlannedFile file = files[index];
        const std::optional<std::string> md5 = file.listed_md5();
        if (!md5 || file.refused()) continue;
        try {
            const std::optional<int64_t> size = file.listed_size();
            if (!size) continue;
            const DownloadTarget target = file.target();
            // One status for kind and length; the links on the way are
            // tested before anything of it is read, and only when it is there.
            struct stat status;
            if (::lstat(target.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            refuse_leaving_links(request.folder, target, file.remote());
            if (static_cast<int64_t>(status.st_size) != *size) continue;
            candidates.push_back({index, target.path, *size, *md5});
        } catch (...) {
            continue;
        }
    }
    return candidates;
}

// Between pieces `on_bytes` may end the hashing with Interrupted (a signal
// asked to stop), which passes; any other failure makes the target one to
// fetch.
bool matches(const Candidate& candidate, const std::function<void(size_t)>& on_bytes) {
    try {
        return tarvik::hash::md5_file(candidate.target, tarvik::PIECE_SIZE, on_bytes) == candidate.md5;
    } catch (const tarvik::Interrupted&) {
        throw;
    } catch (...) {
        return false;  // unreadable: fetched as any other file
    }
}

}  // namespace

std::vector<bool> targets_already_right(const PlannedFiles& files, const DownloadRequest& request,
                                        int jobs) {
    std::vector<bool> right(files.size(), false);
    const std::vector<Candidate> candidates = candidates_of(files, request);
    if (candidates.empty()) return right;

    console::Progress display(console::console(), console::Progress::Finished::Cleared);
    int64_t total = 0;
    for (const Candidate& candidate : candidates) total += candidate.size;
    const int row = display.add_task("MD5", total);
    std::vector<char> results(candidates.size(), 0);
    tarvik::hash::HashReport report;
    report.hashed = [&](size_t bytes) { display.advance(row, static_cast<int64_t>(bytes)); };
    tarvik::hash::hash_each(
        candidates.size(), tarvik::hash::hashing_jobs(jobs, candidates.size()),
        [&](size_t i, const std::function<void(size_t)>& on_bytes) { results[i] = matches(candidates[i], on_bytes); },
        report);
    for (size_t i = 0; i < candidates.size(); ++i) right[candidates[i].index] = results[i] != 0;
    // Gone before the first file's line, so the printed lines stay as they were.
    display.discard();
    return right;
}

}  // namespace cli
