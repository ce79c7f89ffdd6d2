#include "cli/upload_run.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/failure_report.hpp"
#include "cli/run_record.hpp"
#include "cli/handlers.hpp"
#include "console/markup.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/api/json_values.hpp"

namespace cli {
namespace {

using Json = tarvik::api::Json;
using tarvik::files::LocalFile;
using tarvik::json_values::member;
using tarvik::json_values::required;

std::string shown(const Json& value) { return tarvik::json_values::text_of(value); }

// Identifiers may come as text or as integers; integers are written in decimal.
std::string identifier(const Json& value, const char* name) {
    if (std::optional<std::string> id = tarvik::json_values::identifier(value)) return std::move(*id);
    throw tarvik::JsonDecodeError(fmt::format("'{}' is neither text nor an integer: {}", name, shown(value)));
}

int64_t whole_number(const Json& value, const char* name, const std::string& where) {
    if (const std::optional<int64_t> number = tarvik::json_values::whole_number(value)) return *number;
    throw tarvik::JsonDecodeError(fmt::format("{}: '{}' is not a whole number: {}", where, name, shown(value)));
}

// Part numbers the service already holds; members that are not part numbers
// match no part, so those parts are sent again.
std::set<int64_t> held_parts(const Json& entry) {
    std::set<int64_t> held;
    const Json* parts = member(entry, "uploadedParts");
    if (parts == nullptr || !parts->is_array()) return held;
    for (const Json& part : *parts) {
        if (const std::optional<int64_t> number = tarvik::json_values::part_number(part)) held.insert(*number);
    }
    return held;
}

// A plan that does not cover the local size exactly would leave the end of the
// file unsent or ask for parts that have no bytes.
void check_part_count(const std::string& path, int64_t part_count, int64_t size, int64_t chunk_size) {
    const int64_t needed = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
    const bool consistent = size == 0 ? (part_count == 0 || part_count == 1) : part_count == needed;
    if (!consistent) {
        throw tarvik::JsonDecodeError(fmt::format(
            "上传计划的分片数与文件大小不符 / the upload plan's partCount {} does not cover {} bytes in parts of {} "
            "bytes (expected {}): {}",
            part_count, size, chunk_size, needed, path));
    }
}

// The declared hash belongs to the content seen at scan time; a file changed
// since then must not be stored under it.
void check_unchanged(const tarvik::FileHandle& file, const LocalFile& record) {
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
        throw tarvik::FileSystemError(fmt::format("cannot examine '{}'", record.local_path));
    }
    if (static_cast<int64_t>(info.st_size) != record.size || tarvik::files::modified_ns(info) != record.modified_ns) {
        throw tarvik::FileSystemError(
            fmt::format("文件在扫描后已被修改，请重新执行 upload / the file changed after it was scanned: {}",
                        record.local_path));
    }
}

}  // namespace

std::string plan_path(std::string_view remote_path) {
    while (!remote_path.empty() && remote_path.front() == '/') remote_path.remove_prefix(1);
    std::string key(1, '/');
    key.append(remote_path);
    return key;
}

/// The file of an entry with parts to send; it stays open until its last
/// part has been sent.
struct UploadRun::OpenFile {
    tarvik::FileHandle handle;
    const LocalFile* record = nullptr;
    std::string file_id;
    int row = 0;
    int in_flight = 0;  // parts sent or waiting to go again, not yet answered well
    bool all_taken = false;
    bool sent = false;  // a part of it went out
    // For the record of the run.
    int64_t bytes_sent = 0;
    int attempts = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool recorded = false;
};

struct UploadRun::Entry {
    const LocalFile* record = nullptr;
    std::string file_id;
    std::set<int64_t> held;
    int64_t part_count = 0;
    int64_t next_part = 1;
    std::shared_ptr<OpenFile> file;
    bool checked = false;
};

UploadRun::UploadRun(tarvik::api::ZentrelApi& api, console::Progress& progress, std::string session_id,
                     int64_t chunk_size, const Json& plan, const FilesByPlanPath& files, bool& service_holds_parts)
    : api_(api),
      progress_(progress),
      session_id_(std::move(session_id)),
      chunk_size_(chunk_size),
      plan_(plan),
      files_(files),
      service_holds_parts_(service_holds_parts),
      loop_(api.client()) {}

UploadRun::~UploadRun() = default;

void UploadRun::run() {
    show_total();
    try {
        loop_.run([this] { return start_next(); });
    } catch (tarvik::HttpStatusError& failure) {
        // Only parts go out here: one the service finds too large (a proxy's
        // body limit, say) is refused again at this size, never at a smaller one.
        if (failure.status() == 413 && chunk_size_ > LEAST_CHUNK_SIZE) {
            failure.offer_hint(Hint::SmallerParts, std::to_string(chunk_size_));
        }
        throw;
    }
}

// The files the plan asks parts of and their sizes; reused files are not
// counted. Entries the plan gets wrong fail in their turn.
void UploadRun::show_total() {
    int files = 0;
    int64_t bytes = 0;
    for (const Json& entry : plan_) {
        const Json* action = member(entry, "action");
        const Json* path = member(entry, "path");
        if (action == nullptr || path == nullptr || (action->is_string() && *action == "reuse")) continue;
        const auto found = files_.find(shown(*path));
        if (found == files_.end()) continue;
        ++files;
        bytes += found->second->size;
    }
    progress_.show_total(files, bytes);
}

// Starts the next part to send; false when the plan has no more.
bool UploadRun::start_next() {
    for (;;) {
        if (!current_ && !open_next_entry()) return false;
        Entry& entry = *current_;
        while (entry.next_part <= entry.part_count) {
            const int64_t number = entry.next_part++;
            const int64_t size = std::min(chunk_size_, entry.record->size - (number - 1) * chunk_size_);
            if (entry.held.count(number) != 0) {
                progress_.advance(entry.file->row, size, /*transferred=*/false);
                continue;
            }
            send_part(entry, number, size);
            if (entry.next_part > entry.part_count) {
                entry.file->all_taken = true;
                current_.reset();  // parts in flight keep the file open
            }
            return true;
        }
        entry.file->all_taken = true;
        settle(*entry.file);
        current_.reset();
    }
}

// The next entry with something to send, reporting the reused ones before it.
bool UploadRun::open_next_entry() {
    while (next_entry_ < plan_.size()) {
        const Json& entry = plan_[next_entry_++];
        const std::string where = "an upload plan entry";
        const Json& action = required(entry, "action", where);
        const std::string path = shown(required(entry, "path", where));
        if (action.is_string() && action.get_ref<const std::string&>() == "reuse") {
            record_reused(path);
            progress_.add_line("复用: " + console::escape_markup(path));
            continue;
        }
        const auto found = files_.find(path);
        if (found == files_.end()) {
            throw tarvik::JsonDecodeError("上传计划中的路径没有对应的本地文件 / the upload plan names no local file: " +
                                          path);
        }
        auto next = std::make_unique<Entry>();
        next->record = found->second;
        const std::string entry_where = "upload plan entry " + path;
        next->part_count = whole_number(required(entry, "partCount", entry_where), "partCount", entry_where);
        check_part_count(path, next->part_count, next->record->size, chunk_size_);
        next->held = held_parts(entry);
        if (!next->held.empty()) service_holds_parts_ = true;
        bool any_to_send = false;
        for (int64_t n = 1; n <= next->part_count; ++n) any_to_send = any_to_send || next->held.count(n) == 0;
        if (any_to_send) next->file_id = identifier(required(entry, "fileId", entry_where), "fileId");
        next->file = std::make_shared<OpenFile>();
        next->file->record = next->record;
        next->file->file_id = next->file_id;
        next->file->row = progress_.add_task(path, next->record->size, 0);
        next->file->handle = tarvik::FileHandle(next->record->local_path, tarvik::FileHandle::Mode::Read);
        current_ = std::move(next);
        return true;
    }
    return false;
}

// The part's bytes are read from the file as they go out, from the start of
// the part on every attempt; its row says what a part waits for before it
// goes again.
void UploadRun::send_part(Entry& entry, int64_t number, int64_t size) {
    if (!entry.checked) {
        check_unchanged(entry.file->handle, *entry.record);
        entry.checked = true;
    }
    ++entry.file->in_flight;
    ++entry.file->attempts;
    entry.file->sent = true;
    const std::shared_ptr<OpenFile> file = entry.file;
    tarvik::api::PartUpload part{session_id_, file->file_id, number, size, [file, from = (number - 1) * chunk_size_] {
                                     return [file, position = from](char* buffer, size_t capacity) mutable {
                                         const size_t got = file->handle.read_at(buffer, capacity, position);
                                         position += static_cast<int64_t>(got);
                                         return got;
                                     };
                                 },
                                 entry.record->remote_path, entry.part_count};
    api_.upload_part(loop_, std::move(part),
                     {[this, file](const tarvik::retry::Notice& notice) {
                          progress_.note(file->row, notice.text);
                          ++file->attempts;
                          run_record::retry(plan_path(file->record->remote_path), notice);
                      },
                      [this, file, size](tarvik::api::Json&&, std::exception_ptr error) { part_ended(file, size, error); }});
}

// A failed part has failed the run by now; the parts under way go on.
void UploadRun::part_ended(const std::shared_ptr<OpenFile>& file, int64_t size, std::exception_ptr error) {
    --file->in_flight;
    if (error) {
        record(*file, error);
        return;
    }
    service_holds_parts_ = true;
    file->bytes_sent += size;
    progress_.advance(file->row, size);
    if (file->all_taken && file->in_flight == 0 && file->sent) {
        try {
            check_unchanged_after_upload(*file);
        } catch (...) {
            record(*file, std::current_exception());
            loop_.fail(std::current_exception());
            return;
        }
    }
    settle(*file);
}

// The parts that went out must all be of the content the session declared:
// a file changed while its parts were read is never completed under its
// old hash. Its next upload hashes it anew, so it starts over.
void UploadRun::check_unchanged_after_upload(const OpenFile& file) {
    try {
        check_unchanged(file.handle, *file.record);
    } catch (const tarvik::FileSystemError&) {
        throw tarvik::FileSystemError(fmt::format(
            "文件在上传过程中被修改 / the file changed while it was being uploaded: {}",
            file.record->local_path), Hint::UploadStartsOver);
    }
}

// A row whose parts have all been taken and answered has nothing more to
// wait for (an empty file's row never fills).
void UploadRun::settle(OpenFile& file) {
    if (file.all_taken && file.in_flight == 0) {
        record(file, nullptr);
        progress_.end_task(file.row);
    }
}

// What became of a file, written once to the record of the run: uploaded
// once the service holds every part of it, failed with its first failure.
void UploadRun::record(OpenFile& file, std::exception_ptr failure) {
    if (file.recorded || !run_record::active()) return;
    file.recorded = true;
    run_record::file({.outcome = failure ? run_record::Outcome::Failed : run_record::Outcome::Uploaded,
                      .model_path = plan_path(file.record->remote_path),
                      .local_path = file.record->local_path,
                      .bytes = file.record->size,
                      .bytes_this_run = file.bytes_sent,
                      .attempts = file.attempts,
                      .seconds = run_record::seconds_since(file.started),
                      .failure = failure});
}

void UploadRun::record_reused(const std::string& path) {
    if (!run_record::active()) return;
    const auto found = files_.find(path);
    run_record::FileOutcome reused;
    reused.outcome = run_record::Outcome::Reused;
    reused.model_path = path;
    if (found != files_.end()) {
        reused.local_path = found->second->local_path;
        reused.bytes = found->second->size;
    }
    run_record::file(reused);
}

}  // namespace cli
