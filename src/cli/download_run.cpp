#include "cli/download_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cli/failure_report.hpp"
#include "cli/run_record.hpp"
#include "console/markup.hpp"
#include "tarvik/shared/errors.hpp"

namespace cli {
namespace fs = std::filesystem;

/// One listed file under way: its row and its download.
struct DownloadRun::File {
    int row = 0;
    std::optional<int64_t> total;
    int64_t completed = 0;
    fs::path partial;
    std::string target_key;
    bool failed = false;
    std::unique_ptr<tarvik::api::DownloadTransfer> download;
    // For the record of the run.
    run_record::FileOutcome outcome;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool recorded = false;
};

namespace {

// One status, not followed: anything but a regular file holds nothing.
int64_t partial_length(const fs::path& partial) {
    struct stat status;
    if (::lstat(partial.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<int64_t>(status.st_size);
}

int64_t at_most(int64_t bytes, std::optional<int64_t> total) { return total ? std::min(bytes, *total) : bytes; }

}  // namespace

// Whether a file's folder was missing when this run asked, once for a run
// of files in one folder (a listing keeps them together). A folder missing
// then holds no partial file but those this run's own downloads make, each
// only after its begin(), or another run's, which making a new one refuses.
bool DownloadRun::folder_new(const fs::path& folder) {
    if (folder.empty()) return false;
    if (folder != seen_folder_) {
        seen_folder_ = folder;
        struct stat status;
        seen_folder_new_ = ::lstat(folder.c_str(), &status) != 0 && errno == ENOENT;
    }
    return seen_folder_new_;
}

DownloadRun::DownloadRun(tarvik::api::ZentrelApi& api, const DownloadRequest& request, const DownloadPlan& plan,
                         const std::vector<bool>& kept, console::Progress& progress)
    : api_(api),
      request_(request),
      files_(plan.files()),
      partials_(plan.partials()),
      kept_(kept),
      progress_(progress),
      loop_(api.client()) {}

DownloadRun::~DownloadRun() = default;

void DownloadRun::run() {
    show_total();
    try {
        loop_.run([this] { return start_next(); });
    } catch (...) {
        leave_rest(std::current_exception());
        // Kept data is worth a rerun only when the rerun can get past the
        // failure; bytes set aside are fetched afresh by it.
        try {
            if (partial_left_) rethrow_with_resume_hint();
            throw;
        } catch (...) {
            if (set_aside_) rethrow_with_hint(Hint::RunAgainToFetchAfresh);
            throw;
        }
    }
}

// The files to fetch and their listed bytes; kept files are not counted.
void DownloadRun::show_total() {
    int files = 0;
    std::optional<int64_t> bytes = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
        if (kept_[i]) continue;
        ++files;
        std::optional<int64_t> size;
        try {
            size = files_[i].listed_size();
        } catch (...) {
            // A size that cannot be read fails that file in its turn; until
            // then the total is as unknown as that size.
        }
        bytes = bytes && size ? std::optional<int64_t>(*bytes + *size) : std::nullopt;
    }
    progress_.show_total(files, bytes);
}

// Segments of big files under way go before new files: they finish the
// files earliest in the listing first.
bool DownloadRun::start_next() {
    if (start_ready_segment()) return true;
    if (!waiting_) {
        if (next_ >= files_.size()) return false;
        try {
            waiting_ = plan_next();
        } catch (...) {
            run_record::FileOutcome refused;
            refused.outcome = run_record::Outcome::Failed;
            refused.model_path = files_[next_].remote();
            refused.failure = std::current_exception();
            run_record::file(refused);
            throw;
        }
    }
    // Two records naming one target never run at once.
    if (busy_targets_.count(waiting_->target.path.lexically_normal().string()) != 0) return false;
    Planned planned = std::move(*waiting_);
    waiting_.reset();
    if (kept_[next_]) {
        record_kept(planned, files_[next_]);
        ++next_;
        progress_.add_line(fmt::format("保留: {} -> {}", console::escape_markup(planned.remote),
                                       console::escape_markup(planned.target.shown.string())));
        return true;
    }
    start_file(std::move(planned), files_[next_++]);
    return true;
}

bool DownloadRun::start_ready_segment() {
    for (const std::shared_ptr<File>& file : under_way_) {
        if (file->download->start_next()) return true;
    }
    return false;
}

// The next listed file's target, refused before its line is printed when it
// would leave the output folder.
DownloadRun::Planned DownloadRun::plan_next() {
    const PlannedFile& file = files_[next_];
    if (file.refused()) std::rethrow_exception(file.refused());
    Planned planned;
    planned.remote = file.remote();
    planned.target = file.target();
    refuse_leaving_links(request_.folder, planned.target, planned.remote);
    planned.heading = fmt::format("下载: {} -> {}", console::escape_markup(planned.remote),
                                  console::escape_markup(planned.target.shown.string()));
    return planned;
}

void DownloadRun::start_file(Planned planned, const PlannedFile& planned_file) {
    auto file = std::make_shared<File>();
    file->outcome.model_path = planned.remote;
    file->outcome.local_path = planned.target.shown.string();
    file->outcome.md5_checked = planned_file.listed_md5().has_value();
    try {
        file->total = planned_file.listed_size();
    } catch (...) {
        // Its line comes out in its place, then the failure.
        progress_.add_line(std::move(planned.heading));
        file->failed = true;
        record(*file, std::current_exception());
        fail(std::current_exception(), false);
        return;
    }
    file->partial = planned_file.partial(planned.target);
    tarvik::api::FileDownloadPlan plan{request_.model_name,
                                       planned.remote,
                                       planned.target.path,
                                       file->partial,
                                       request_.version,
                                       file->total,
                                       partials_.segments_for(planned.target.path, file->total),
                                       api_.client().jobs(),
                                       planned_file.listed_md5(),
                                       partials_.aside_for(planned.target.path),
                                       api_.client().patience().segment_ramp};
    plan.folder_new = folder_new(file->partial.parent_path());
    bool to_send = false;
    try {
        file->download = api_.download_file(
            loop_, std::move(plan),
            [this, raw = file.get()](size_t bytes) {
                raw->completed += static_cast<int64_t>(bytes);
                raw->outcome.bytes_this_run += static_cast<int64_t>(bytes);
                progress_.advance(raw->row, static_cast<int64_t>(bytes));
            },
            events_of(*file));
        to_send = file->download->begin();
    } catch (...) {
        // What was there before begin() changed anything: what it found, or
        // what is there when it never looked.
        const int64_t before =
            at_most(file->download ? file->download->found_on_disk() : partial_length(file->partial), file->total);
        file->row = progress_.add_task(planned.remote, file->total, before, std::move(planned.heading));
        progress_.stop_task(file->row);
        file->failed = true;
        record(*file, std::current_exception());
        fail(std::current_exception(), partial_length(file->partial) > 0);
        return;
    }
    if (to_send) file->outcome.attempts = 1;
    file->completed = to_send ? at_most(file->download->on_disk(), file->total)
                              : file->total.value_or(file->download->found_on_disk());
    file->row = progress_.add_task(planned.remote, file->total, file->completed, std::move(planned.heading));
    if (const std::optional<std::string>& hash = planned_file.unusable_hash()) {
        // Checked against nothing, as with no hash listed, but never silently.
        progress_.add_line(fmt::format(
            "[yellow]未校验 / not checked:[/yellow] {}: 列出的 contentHash 不是 MD5 / the listed contentHash is not an "
            "MD5: {}",
            console::escape_markup(planned.remote), console::escape_markup(*hash)));
    }
    if (!to_send) {
        settle(*file);
        return;
    }
    file->target_key = planned.target.path.lexically_normal().string();
    busy_targets_.insert(file->target_key);
    under_way_.push_back(file);
    start_ready_segment();
}

// Its row says what a request waits for before it goes again; a failure
// leaves once the transfers under way have ended.
tarvik::api::DownloadEvents DownloadRun::events_of(File& file) {
    return {[this, &file](const tarvik::retry::Notice& notice) {
                progress_.note(file.row, notice.text);
                ++file.outcome.attempts;
                run_record::retry(file.outcome.model_path, notice);
            },
            [this, &file](std::exception_ptr error) {
                file.failed = true;
                if (!file.outcome.failure) file.outcome.failure = error;
                fail(error, file.completed > 0 || partial_length(file.partial) > 0);
            },
            [this, &file](std::exception_ptr error) { file_settled(file, error); }};
}

// Once no request of a file runs or waits, it is in place or left for a
// rerun; another record naming its target may go.
void DownloadRun::file_settled(File& file, std::exception_ptr error) {
    busy_targets_.erase(file.target_key);
    if (error) {
        file.failed = true;
        if (!file.outcome.failure) file.outcome.failure = error;
        fail(error, file.completed > 0 || partial_length(file.partial) > 0);
    }
    settle(file);
    // The last: the file owns the download that calls here.
    std::erase_if(under_way_, [&file](const std::shared_ptr<File>& candidate) { return candidate.get() == &file; });
}

// A finished row ends full even when the service sent more or fewer bytes
// than listed; a failed one stops where it is.
void DownloadRun::settle(File& file) {
    record(file, file.outcome.failure);
    if (file.failed) {
        progress_.stop_task(file.row);
    } else if (file.total) {
        progress_.advance(file.row, *file.total - file.completed);
    } else {
        progress_.end_task(file.row);
    }
}

// Bytes that failed their check were moved aside: the rerun fetches that
// file afresh rather than resuming it.
void DownloadRun::fail(std::exception_ptr error, bool data_left) {
    loop_.fail(error);
    try {
        std::rethrow_exception(error);
    } catch (const tarvik::IntegrityError&) {
        set_aside_ = true;
        return;
    } catch (...) {
    }
    if (data_left) partial_left_ = true;
}

// Big files whose other segments never went out after a failure keep what
// they have for the rerun.
void DownloadRun::leave_rest(std::exception_ptr failure) {
    for (const std::shared_ptr<File>& file : under_way_) {
        if (file->completed > 0) partial_left_ = true;
        progress_.stop_task(file->row);
        file->failed = true;
        record(*file, failure);
    }
    under_way_.clear();
}

// What became of a file, written once to the record of the run.
void DownloadRun::record(File& file, std::exception_ptr failure) {
    if (file.recorded || !run_record::active()) return;
    file.recorded = true;
    run_record::FileOutcome& outcome = file.outcome;
    outcome.outcome = file.failed ? run_record::Outcome::Failed : run_record::Outcome::Fetched;
    outcome.bytes = file.failed ? file.total : (file.total ? file.total : std::optional<int64_t>(file.completed));
    outcome.seconds = run_record::seconds_since(file.started);
    if (file.failed && !outcome.failure) outcome.failure = failure;
    run_record::file(outcome);
}

void DownloadRun::record_kept(const Planned& planned, const PlannedFile& file) {
    if (!run_record::active()) return;
    std::optional<int64_t> bytes;
    try {
        bytes = file.listed_size();
    } catch (...) {
        // Kept files were matched on their listed size; without one the
        // record says no size.
    }
    run_record::FileOutcome kept;
    kept.outcome = run_record::Outcome::Kept;
    kept.model_path = planned.remote;
    kept.local_path = planned.target.shown.string();
    kept.bytes = bytes;
    kept.md5_checked = true;
    run_record::file(kept);
}

}  // namespace cli
