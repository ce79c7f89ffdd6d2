// models upload: scan and hash every local file, then declare them in an
// upload session and send the parts that the service's plan still asks for.
#include <sys/stat.h>

#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "cli/exits.hpp"
#include "cli/failure_report.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "cli/hash_progress.hpp"
#include "console/console.hpp"
#include "console/markup.hpp"
#include "console/progress.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/json_values.hpp"
#include "tarvik/file_handle.hpp"
#include "tarvik/files.hpp"
#include "tarvik/text.hpp"
#include "tarvik/transfer_jobs.hpp"

namespace cli {
namespace {

using Json = tarvik::api::Json;
using tarvik::files::LocalFile;

constexpr std::string_view MISSING_MODEL_MARK = "模型不存在";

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

std::string lookup_key(std::string_view remote_path) {
    while (!remote_path.empty() && remote_path.front() == '/') remote_path.remove_prefix(1);
    std::string key(1, '/');
    key.append(remote_path);
    return key;
}

Json session_request(const std::string& model_name, int64_t chunk_size, const std::vector<LocalFile>& records) {
    Json files = Json::array();
    for (const LocalFile& record : records) {
        Json file = Json::object();
        file["path"] = record.remote_path;
        file["size"] = record.size;
        file["contentHash"] = record.content_hash;
        files.push_back(std::move(file));
    }
    Json request = Json::object();
    request["modelName"] = model_name;
    request["chunkSize"] = chunk_size;
    request["files"] = std::move(files);
    return request;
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
        throw tarvik::FileSystemError(fmt::format("cannot examine '{}'", record.local_path.string()));
    }
    if (static_cast<int64_t>(info.st_size) != record.size || tarvik::files::modified_ns(info) != record.modified_ns) {
        throw tarvik::FileSystemError(
            fmt::format("文件在扫描后已被修改，请重新执行 upload / the file changed after it was scanned: {}",
                        record.local_path.string()));
    }
}

struct Transfer {
    ZentrelApi& api;
    console::Progress& progress;
    const std::string& session_id;
    int64_t chunk_size;
    bool& service_holds_parts;  // a later run of the same upload skips them
};

void transfer_file(const Transfer& t, const Json& entry, const std::string& path, const LocalFile& record) {
    const std::string where = "upload plan entry " + path;
    const int64_t part_count = whole_number(required(entry, "partCount", where), "partCount", where);
    check_part_count(path, part_count, record.size, t.chunk_size);
    const std::set<int64_t> held = held_parts(entry);
    if (!held.empty()) t.service_holds_parts = true;
    bool any_to_send = false;
    for (int64_t n = 1; n <= part_count; ++n) any_to_send = any_to_send || held.count(n) == 0;
    const std::string file_id = any_to_send ? identifier(required(entry, "fileId", where), "fileId") : "";

    const int task = t.progress.add_task(path, record.size, 0);
    tarvik::FileHandle file(record.local_path, tarvik::FileHandle::Mode::Read);
    bool checked = false;
    for (int64_t n = 1; n <= part_count; ++n) {
        const int64_t offset = (n - 1) * t.chunk_size;
        const int64_t size = std::min(t.chunk_size, record.size - offset);
        if (held.count(n) == 0) {
            if (!checked) {
                check_unchanged(file, record);
                checked = true;
            }
            file.seek(offset);
            t.api.upload_part(t.session_id, file_id, n, file, size);
            t.service_holds_parts = true;
            t.progress.advance(task, size);
        } else {
            t.progress.advance(task, size, /*transferred=*/false);
        }
    }
    file.close();
}

// Up to capacity() parts at once, taken from the plan in its order and across
// its files; what is printed comes out in the plan's order. The first failure
// stops new parts from starting; the ones under way run to their end (the
// service keeps each that arrives), then the failure leaves the command.
void transfer_concurrently(const Transfer& t, const Json& plan, const std::map<std::string, const LocalFile*>& by_key) {
    tarvik::http::ConcurrentClient& pool = *t.api.concurrent();

    // The file of the entry whose parts are being taken; it stays open
    // until its last part has been sent.
    struct OpenFile {
        tarvik::FileHandle handle;
        int task = 0;
        int in_flight = 0;
        bool all_taken = false;
    };
    // A row whose parts have all been taken and answered has nothing more
    // to wait for (an empty file's row never fills).
    auto settle = [&t](OpenFile& file) {
        if (file.all_taken && file.in_flight == 0) t.progress.end_task(file.task);
    };
    struct Entry {
        const Json* plan_entry = nullptr;
        const LocalFile* record = nullptr;
        std::string file_id;
        std::set<int64_t> held;
        int64_t part_count = 0;
        int64_t next_part = 1;
        std::shared_ptr<OpenFile> file;
        bool checked = false;
    };
    std::optional<Entry> current;
    size_t next_entry = 0;
    std::exception_ptr failure;

    // The next entry with something to send, printing and counting what
    // comes before it as the one-at-a-time walk does.
    auto next_transfer_entry = [&]() -> bool {
        while (next_entry < plan.size()) {
            const Json& entry = plan[next_entry++];
            const std::string where = "an upload plan entry";
            const Json& action = required(entry, "action", where);
            const std::string path = shown(required(entry, "path", where));
            if (action.is_string() && action.get_ref<const std::string&>() == "reuse") {
                t.progress.add_line("复用: " + console::escape_markup(path));
                continue;
            }
            const auto found = by_key.find(path);
            if (found == by_key.end()) {
                throw tarvik::JsonDecodeError("上传计划中的路径没有对应的本地文件 / the upload plan names no local file: " +
                                              path);
            }
            Entry next;
            next.plan_entry = &entry;
            next.record = found->second;
            const std::string entry_where = "upload plan entry " + path;
            next.part_count = whole_number(required(entry, "partCount", entry_where), "partCount", entry_where);
            check_part_count(path, next.part_count, next.record->size, t.chunk_size);
            next.held = held_parts(entry);
            if (!next.held.empty()) t.service_holds_parts = true;
            bool any_to_send = false;
            for (int64_t n = 1; n <= next.part_count; ++n) any_to_send = any_to_send || next.held.count(n) == 0;
            if (any_to_send) next.file_id = identifier(required(entry, "fileId", entry_where), "fileId");
            next.file = std::make_shared<OpenFile>();
            next.file->task = t.progress.add_task(path, next.record->size, 0);
            next.file->handle = tarvik::FileHandle(next.record->local_path, tarvik::FileHandle::Mode::Read);
            current = std::move(next);
            return true;
        }
        return false;
    };

    // Starts the next part to send; false when the plan has no more.
    auto start_next_part = [&]() -> bool {
        for (;;) {
            if (!current && !next_transfer_entry()) return false;
            Entry& entry = *current;
            while (entry.next_part <= entry.part_count) {
                const int64_t n = entry.next_part++;
                const int64_t offset = (n - 1) * t.chunk_size;
                const int64_t size = std::min(t.chunk_size, entry.record->size - offset);
                if (entry.held.count(n) != 0) {
                    t.progress.advance(entry.file->task, size, /*transferred=*/false);
                    continue;
                }
                if (!entry.checked) {
                    check_unchanged(entry.file->handle, *entry.record);
                    entry.checked = true;
                }
                std::shared_ptr<OpenFile> file = entry.file;
                ++file->in_flight;
                tarvik::http::Request request = t.api.upload_part_request(
                    t.session_id, entry.file_id, n,
                    [file, position = offset](char* buffer, size_t capacity) mutable {
                        const size_t got = file->handle.read_at(buffer, capacity, position);
                        position += static_cast<int64_t>(got);
                        return got;
                    },
                    size);
                pool.start(std::move(request), [&, file, size](tarvik::http::Response&& response,
                                                               std::exception_ptr error) {
                    --file->in_flight;
                    if (!error) {
                        try {
                            tarvik::api::_unwrap(response);
                        } catch (...) {
                            error = std::current_exception();
                        }
                    }
                    if (error) {
                        if (!failure) failure = error;
                        return;
                    }
                    t.service_holds_parts = true;
                    t.progress.advance(file->task, size);
                    settle(*file);
                });
                if (entry.next_part > entry.part_count) {
                    entry.file->all_taken = true;
                    current.reset();  // parts in flight keep the file open
                }
                return true;
            }
            entry.file->all_taken = true;
            settle(*entry.file);
            current.reset();
        }
    };

    auto fill = [&] {
        try {
            while (!failure && pool.running() < pool.capacity()) {
                if (!start_next_part()) return;
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };

    fill();
    while (pool.running() > 0) {
        pool.wait();
        fill();
    }
    if (failure) std::rethrow_exception(failure);
}

void print_missing_model(const std::string& model_name) {
    console::console().print(fmt::format(
        "[red]上传失败 / Upload failed:[/red] 模型仓库 '{}' 不存在，无法上传文件。请先在平台页面创建一个自定义模型，"
        "并确认当前 API Key 用户拥有该模型的编辑权限，然后重新执行 upload。",
        console::escape_markup(model_name)));
}

}  // namespace

void upload_model(const std::string& model_name, const std::string& local_path, const OptText& remote_path,
                  int64_t chunk_size, const OptText& debug) {
    // Everything local first: a configuration problem shows only after hashing.
    if (!tarvik::text::is_utf8(model_name)) {
        throw tarvik::DecodingError("模型名称不是有效的 UTF-8 / the model name is not valid UTF-8: " + model_name);
    }
    const std::vector<LocalFile> records = scan_with_progress(local_path, remote_path);
    const Json request = session_request(model_name, chunk_size, records);
    std::map<std::string, const LocalFile*> by_key;
    for (const LocalFile& record : records) by_key.emplace(lookup_key(record.remote_path), &record);

    with_client(debug, [&](ZentrelApi& api) {
        api.set_concurrency(tarvik::config::load_transfer_jobs());
        Json answer;
        try {
            answer = api.create_upload_session(request);
        } catch (const tarvik::ZentrelApiError& e) {
            if (std::string_view(e.what()).find(MISSING_MODEL_MARK) == std::string_view::npos) throw;
            print_missing_model(model_name);
            throw ExitRequest{1};
        }
        const std::string session_id =
            identifier(required(answer, "sessionId", "the upload session answer"), "sessionId");
        console::console().print("上传会话: " + console::escape_markup(session_id));
        bool service_holds_parts = false;
        try {
            const Json* plan = member(answer, "files");
            if (plan != nullptr && !plan->is_array()) {
                throw tarvik::JsonDecodeError("the upload session answer's 'files' is not an array");
            }
            {
                console::Progress progress(console::console());
                const ProgressBinding binding(api, progress);

                const Transfer transfer{api, progress, session_id, chunk_size, service_holds_parts};
                const Json no_entries = Json::array();
                const Json& entries = plan != nullptr ? *plan : no_entries;
                if (api.concurrent() != nullptr) {
                    progress.keep_listed_order();
                    transfer_concurrently(transfer, entries, by_key);
                }
                for (const Json& entry : api.concurrent() != nullptr ? no_entries : entries) {
                    const std::string where = "an upload plan entry";
                    const Json& action = required(entry, "action", where);
                    const std::string path = shown(required(entry, "path", where));
                    if (action.is_string() && action.get_ref<const std::string&>() == "reuse") {
                        console::console().print("复用: " + console::escape_markup(path));
                        continue;
                    }
                    const auto found = by_key.find(path);
                    if (found == by_key.end()) {
                        throw tarvik::JsonDecodeError(
                            "上传计划中的路径没有对应的本地文件 / the upload plan names no local file: " + path);
                    }
                    transfer_file(transfer, entry, path, *found->second);
                }
                progress.stop();
            }
            console::console().print_json(api.complete_upload_session(session_id));
        } catch (...) {
            if (service_holds_parts) hint_on_failure(Hint::RunAgainToResume);
            throw;
        }
    });
}

}  // namespace cli
