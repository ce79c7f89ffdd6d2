// models download: a whole model, one directory or one file, one progress
// row per file, each file resuming from its partial file.
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "cli/download_targets.hpp"
#include "cli/exits.hpp"
#include "cli/failure_report.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"
#include "console/markup.hpp"
#include "console/progress.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/json_values.hpp"
#include "tarvik/partial_files.hpp"
#include "tarvik/segmented_download.hpp"
#include "tarvik/text.hpp"
#include "tarvik/transfer_jobs.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Json = tarvik::api::Json;

/// What the command reads of one listed record, kept compact: a listing of
/// a million files is held as these, never as JSON.
struct ListedFile {
    std::optional<std::string> path;  // absent when `filePath` is missing or not text
    Json size;                        // `fileSize` as given; null when absent
};

ListedFile listed_file(Json&& record) {
    ListedFile listed;
    if (!record.is_object()) return listed;
    const auto path = record.find("filePath");
    if (path != record.end() && path->is_string()) listed.path = std::move(path->get_ref<std::string&>());
    const auto size = record.find("fileSize");
    if (size != record.end()) listed.size = std::move(*size);
    return listed;
}

const std::string& file_path_of(const ListedFile& record) {
    if (record.path) return *record.path;
    throw tarvik::MissingMemberError("文件记录缺少 filePath / a file record has no filePath");
}

// Absent or null means no size; anything else must be a byte count.
std::optional<int64_t> file_size_of(const ListedFile& record) {
    const Json& value = record.size;
    if (value.is_null()) return std::nullopt;
    if (const std::optional<int64_t> size = tarvik::json_values::byte_count(value)) return size;
    throw tarvik::JsonDecodeError(
        fmt::format("无效的 fileSize / invalid fileSize: {}", tarvik::json_values::text_of(value)));
}

int64_t partial_length(const fs::path& partial) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(partial, error))) return 0;
    const auto size = fs::file_size(partial, error);
    return error ? 0 : static_cast<int64_t>(size);
}

// Partial file names for the whole listing, decided before the first file so
// that no listed file is ever taken for another one's partial data. Only a
// listing of several files can hold two targets (they are then all in the
// model tree); refused paths are left out here and fail in their turn.
tarvik::PartialFiles partial_files_of(const std::deque<ListedFile>& files, const std::string& model_name,
                                      const fs::path& output) {
    tarvik::PartialFiles partials;
    if (files.size() > 1) {
        for (const ListedFile& record : files) {
            if (!record.path) continue;
            if (const auto target = planned_tree_target(model_name, output, *record.path)) {
                partials.add_target(*target);
            }
        }
    }
    partials.seal();
    return partials;
}

// Of each file record only its path and size are kept while parsing.
bool record_member_needed(std::span<const std::string_view> parents, std::string_view key) {
    if (parents.size() != 1 || parents[0] != "[]") return true;
    return key == "filePath" || key == "fileSize";
}

struct Listing {
    const std::string& model_name;
    const OptText& remote_path;
    const fs::path& output;
    const std::string& output_raw;
    const OptText& version;
    const std::deque<ListedFile>& files;
    const tarvik::PartialFiles& partials;
};

/// One file being fetched while others are: by one request, or by several
/// ranged ones when it is big.
struct InFlight {
    int row = 0;
    std::optional<int64_t> total;
    int64_t completed = 0;
    fs::path partial;
    std::string target_key;
    bool failed = false;
    std::unique_ptr<tarvik::api::FileDownload> download;
    std::unique_ptr<tarvik::api::SegmentedDownload> segmented;
};

// Up to `jobs` requests at once: files started in the listing's order, and
// the segments of big ones; what is printed comes out in the listing's order
// too. The first failure stops new requests from starting; the ones under
// way run to their end (each keeps its partial data or completes), then the
// failure leaves the command.
void download_concurrently(ZentrelApi& api, const Listing& listing, console::Progress& progress) {
    tarvik::http::ConcurrentClient& pool = *api.concurrent();
    std::exception_ptr failure;
    bool partial_left = false;
    std::set<std::string> busy_targets;  // two records naming one target never run at once
    std::deque<std::shared_ptr<InFlight>> segmented;  // big files with requests still to send
    size_t next = 0;

    struct Planned {
        std::string remote;
        DownloadTarget target;
        std::string heading;
    };
    std::optional<Planned> waiting;  // its target is busy

    auto fail = [&](std::exception_ptr error, bool data_left) {
        if (!failure) failure = error;
        if (data_left) partial_left = true;
    };

    auto finished = [&progress](const InFlight& job) {
        if (job.total) {
            progress.advance(job.row, *job.total - job.completed);
        } else {
            progress.end_task(job.row);
        }
    };
    auto progress_of = [&progress](InFlight* job) {
        return [&progress, job](size_t bytes) {
            job->completed += static_cast<int64_t>(bytes);
            progress.advance(job->row, static_cast<int64_t>(bytes));
        };
    };

    // Sends request `index` of a big file; once its last request has ended,
    // the file is joined and put in place, or left for a rerun.
    auto send_segment = [&](const std::shared_ptr<InFlight>& job, size_t index) {
        pool.start(std::move(job->segmented->request(index)),
                   [&, job, index](tarvik::http::Response&&, std::exception_ptr error) {
                       if (!error) {
                           try {
                               job->segmented->ended(index);
                           } catch (...) {
                               error = std::current_exception();
                           }
                       } else {
                           job->segmented->failed(index);
                       }
                       if (error) {
                           job->failed = true;
                           fail(error, job->completed > 0);
                       }
                       if (!job->segmented->settled()) return;
                       busy_targets.erase(job->target_key);
                       std::erase(segmented, job);
                       if (!job->failed) {
                           try {
                               job->segmented->finish();
                           } catch (...) {
                               job->failed = true;
                               fail(std::current_exception(), job->completed > 0);
                           }
                       }
                       job->segmented.reset();
                       if (job->failed) {
                           progress.stop_task(job->row);
                       } else {
                           finished(*job);
                       }
                   });
    };

    // Offers the next segment of the big files under way, first file first.
    auto start_segment = [&] {
        for (const std::shared_ptr<InFlight>& job : segmented) {
            if (const std::optional<size_t> index = job->segmented->next_ready()) {
                send_segment(job, *index);
                return true;
            }
        }
        return false;
    };

    auto start_segmented = [&](Planned planned, std::optional<int64_t> total,
                               std::vector<tarvik::download_segments::Segment> segments) {
        auto job = std::make_shared<InFlight>();
        job->total = total;
        job->partial = listing.partials.partial_for(planned.target.path);
        bool send = false;
        try {
            job->segmented = std::make_unique<tarvik::api::SegmentedDownload>(
                api, listing.model_name, planned.remote, planned.target.path, listing.version, *total,
                progress_of(job.get()), job->partial, std::move(segments));
            job->segmented->set_on_ready([&pool] { pool.wake(); });
            send = job->segmented->begin();
        } catch (...) {
            job->row = progress.add_task(planned.remote, total, 0, std::move(planned.heading));
            progress.stop_task(job->row);
            fail(std::current_exception(), partial_length(job->partial) > 0);
            return;
        }
        job->completed = send ? job->segmented->on_disk() : *total;
        job->row = progress.add_task(planned.remote, total, job->completed, std::move(planned.heading));
        if (!send) {
            finished(*job);
            return;
        }
        job->target_key = planned.target.path.lexically_normal().string();
        busy_targets.insert(job->target_key);
        segmented.push_back(job);
        start_segment();
    };

    auto start = [&](Planned planned, const ListedFile& record) {
        std::optional<int64_t> total;
        try {
            total = file_size_of(record);
        } catch (...) {
            // Its line comes out in its place, then the failure.
            progress.add_line(planned.heading);
            fail(std::current_exception(), false);
            return;
        }
        if (auto segments = listing.partials.segments_for(planned.target.path, total); !segments.empty()) {
            start_segmented(std::move(planned), total, std::move(segments));
            return;
        }
        auto job = std::make_shared<InFlight>();
        job->total = total;
        job->partial = listing.partials.partial_for(planned.target.path);
        job->completed = partial_length(job->partial);
        if (total) job->completed = std::min(job->completed, *total);
        job->row = progress.add_task(planned.remote, total, job->completed, std::move(planned.heading));
        try {
            job->download = std::make_unique<tarvik::api::FileDownload>(
                api, listing.model_name, planned.remote, planned.target.path, listing.version, total,
                progress_of(job.get()), job->partial);
            if (!job->download->begin()) {
                finished(*job);
                return;
            }
        } catch (...) {
            fail(std::current_exception(), partial_length(job->partial) > 0);
            progress.stop_task(job->row);
            return;
        }
        job->target_key = planned.target.path.lexically_normal().string();
        busy_targets.insert(job->target_key);
        pool.start(std::move(job->download->request()),
                   [&, job](tarvik::http::Response&&, std::exception_ptr error) {
                       busy_targets.erase(job->target_key);
                       if (!error) {
                           try {
                               job->download->finish();
                           } catch (...) {
                               error = std::current_exception();
                           }
                       }
                       job->download.reset();  // closes the partial file
                       if (error) {
                           fail(error, partial_length(job->partial) > 0);
                           progress.stop_task(job->row);
                       } else {
                           finished(*job);
                       }
                   });
    };

    // Starts files until `jobs` run, the listing ends or something failed.
    auto fill = [&] {
        while (!failure && pool.running() < pool.capacity()) {
            // Segments of big files under way go before new files: they finish
            // the files earliest in the listing first.
            if (start_segment()) continue;
            if (!waiting) {
                if (next >= listing.files.size()) return;
                const ListedFile& record = listing.files[next];
                try {
                    Planned planned;
                    planned.remote = file_path_of(record);
                    planned.target = contained_download_target(listing.model_name, listing.remote_path,
                                                               listing.output, listing.output_raw, planned.remote,
                                                               listing.files.size());
                    planned.heading = fmt::format("下载: {} -> {}", console::escape_markup(planned.remote),
                                                  console::escape_markup(planned.target.shown.string()));
                    waiting = std::move(planned);
                } catch (...) {
                    fail(std::current_exception(), false);
                    return;
                }
            }
            if (busy_targets.count(waiting->target.path.lexically_normal().string()) != 0) return;
            Planned planned = std::move(*waiting);
            waiting.reset();
            start(std::move(planned), listing.files[next++]);
        }
    };

    fill();
    while (pool.running() > 0) {
        pool.wait();
        fill();
    }
    // Big files whose other segments never went out after a failure keep
    // what they have for the rerun.
    for (const std::shared_ptr<InFlight>& job : segmented) {
        if (job->completed > 0) partial_left = true;
        progress.stop_task(job->row);
    }
    if (failure) {
        if (partial_left) hint_on_failure(Hint::RunAgainToResume);
        std::rethrow_exception(failure);
    }
}

}  // namespace

void download_model(const std::string& model_name, const OptText& remote_path, const std::string& output_raw,
                    const OptText& version, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
        const int jobs = tarvik::config::load_transfer_jobs();
        api.set_concurrency(jobs);
        const fs::path output = local_output_path(output_raw);
        std::deque<ListedFile> files;
        const Json answer = api.list_files(model_name, version, remote_path,
                                           {record_member_needed, [&files](Json&& record) {
                                                files.push_back(listed_file(std::move(record)));
                                            }});
        if (files.empty() && (answer.is_null() || answer.is_array())) throw UsageError("没有匹配的文件");
        if (!answer.is_array()) {
            throw tarvik::JsonDecodeError("文件列表格式错误 / the file list is not an array");
        }

        const tarvik::PartialFiles partials = partial_files_of(files, model_name, output);

        console::Console& out = console::console();
        console::Progress progress(out);
        const ProgressBinding binding(api, progress);

        if (api.concurrent() != nullptr) {
            progress.keep_listed_order();
            download_concurrently(api, {model_name, remote_path, output, output_raw, version, files, partials},
                                  progress);
            progress.stop();
            return;
        }
        for (const ListedFile& record : files) {
            const std::string& remote = file_path_of(record);
            const DownloadTarget target =
                contained_download_target(model_name, remote_path, output, output_raw, remote, files.size());
            out.print(fmt::format("下载: {} -> {}", console::escape_markup(remote),
                                  console::escape_markup(target.shown.string())));
            const std::optional<int64_t> total = file_size_of(record);
            const fs::path partial = partials.partial_for(target.path);
            const auto segments = partials.segments_for(target.path, total);
            int64_t completed = partial_length(partial);
            if (total) completed = std::min(completed, *total);
            const int row = progress.add_task(remote, total, completed);
            try {
                api.download_file(
                    model_name, remote, target.path, version, total,
                    [&](size_t bytes) {
                        completed += static_cast<int64_t>(bytes);
                        progress.advance(row, static_cast<int64_t>(bytes));
                    },
                    partial, segments);
            } catch (...) {
                if (partial_length(partial) > 0) hint_on_failure(Hint::RunAgainToResume);
                throw;
            }
            // The row ends full even when the service sent more or fewer bytes.
            if (total) progress.advance(row, *total - completed);
        }
        progress.stop();
    });
}

}  // namespace cli
