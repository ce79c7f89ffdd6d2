#include "cli/download_keep.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "console/console.hpp"
#include "console/progress.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/hash.hpp"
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
std::vector<Candidate> candidates_of(const std::deque<PlannedFile>& files, const DownloadRequest& request) {
    std::vector<Candidate> candidates;
    for (size_t index = 0; index < files.size(); ++index) {
        const PlannedFile& file = files[index];
        const std::optional<std::string> md5 = file_md5_of(file.listed());
        if (!md5 || file.refused()) continue;
        try {
            const std::optional<int64_t> size = file_size_of(file.listed());
            if (!size) continue;
            const DownloadTarget target = file.target();
            refuse_leaving_links(request.folder, target, file.remote());
            std::error_code error;
            const fs::file_status status = fs::symlink_status(target.path, error);
            if (error || !fs::is_regular_file(status)) continue;
            if (static_cast<int64_t>(fs::file_size(target.path, error)) != *size || error) continue;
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

// Several jobs, a thread each, take the candidates in turn; the display is
// redrawn from this thread only. A stop asked for by a signal ends each job
// at its next piece and leaves from this thread's loop; the threads are
// joined on every way out (before the state they share goes).
void hash_at_once(const std::vector<Candidate>& candidates, unsigned jobs, std::vector<bool>& right,
                  console::Progress& display, int row) {
    std::atomic<size_t> next = 0;
    std::atomic<int64_t> hashed = 0;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned finished = 0;
    std::vector<char> results(candidates.size(), 0);
    std::vector<std::jthread> threads;
    for (unsigned job = 0; job < jobs; ++job) {
        threads.emplace_back([&] {
            try {
                for (size_t i = next++; i < candidates.size(); i = next++) {
                    results[i] = matches(candidates[i], [&](size_t bytes) {
                        hashed += static_cast<int64_t>(bytes);
                        tarvik::stop::throw_if_requested();
                    });
                }
            } catch (const tarvik::Interrupted&) {
                // Reported by the main thread.
            }
            std::lock_guard<std::mutex> guard(mutex);
            ++finished;
            changed.notify_one();
        });
    }
    int64_t shown = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (finished < jobs) {
            changed.wait_for(lock, std::chrono::milliseconds(100));
            const int64_t now = hashed;
            display.advance(row, now - shown);
            shown = now;
            tarvik::stop::throw_if_requested();
        }
    }
    for (std::jthread& thread : threads) thread.join();
    for (size_t i = 0; i < candidates.size(); ++i) right[candidates[i].index] = results[i] != 0;
}

}  // namespace

std::vector<bool> targets_already_right(const std::deque<PlannedFile>& files, const DownloadRequest& request,
                                        int jobs) {
    std::vector<bool> right(files.size(), false);
    const std::vector<Candidate> candidates = candidates_of(files, request);
    if (candidates.empty()) return right;

    console::Progress display(console::console(), console::Progress::Finished::Cleared);
    int64_t total = 0;
    for (const Candidate& candidate : candidates) total += candidate.size;
    const int row = display.add_task("MD5", total);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Hashing is bound by the cores, whatever the jobs the transfers use.
    const unsigned hashing_jobs = std::min<unsigned>({static_cast<unsigned>(std::max(1, jobs)), cores,
                                                      static_cast<unsigned>(candidates.size())});
    if (hashing_jobs <= 1) {
        for (const Candidate& candidate : candidates) {
            right[candidate.index] = matches(candidate, [&](size_t bytes) {
                display.advance(row, static_cast<int64_t>(bytes));
                tarvik::stop::throw_if_requested();
            });
        }
    } else {
        hash_at_once(candidates, hashing_jobs, right, display, row);
    }
    // Gone before the first file's line, so the printed lines stay as they were.
    display.discard();
    return right;
}

}  // namespace cli
