// models download: a whole model, one directory or one file, one progress
// row per file, each file resuming from its partial file.
#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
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
#include "tarvik/partial_files.hpp"
#include "tarvik/text.hpp"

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

[[noreturn]] void bad_size(const Json& value) {
    throw tarvik::JsonDecodeError(fmt::format("无效的 fileSize / invalid fileSize: {}",
                                                value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// A number (a fraction cut toward zero) or a decimal text; absent or null
// means no size. A negative size is no size a file can have.
std::optional<int64_t> file_size_of(const ListedFile& record) {
    const Json& value = record.size;
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bad_size(value);
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        if (value.get<int64_t>() < 0) bad_size(value);
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double cut = std::trunc(value.get<double>());
        if (!std::isfinite(cut) || cut < 0 || cut >= 9.2e18) bad_size(value);
        return static_cast<int64_t>(cut);
    }
    if (value.is_string()) {
        const std::string_view text = tarvik::text::trim_utf8(value.get_ref<const std::string&>());
        if (text.empty() || text.size() > 18 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            bad_size(value);
        }
        return std::stoll(std::string(text));
    }
    bad_size(value);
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

}  // namespace

void download_model(const std::string& model_name, const OptText& remote_path, const std::string& output_raw,
                    const OptText& version, const OptText& debug) {
    with_client(debug, [&](ZentrelApi& api) {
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
        struct TickReset {
            ZentrelApi& api;
            ~TickReset() { api.set_tick(nullptr); }
        } tick_reset{api};
        api.set_tick([&progress] { progress.tick(); });

        for (const ListedFile& record : files) {
            const std::string& remote = file_path_of(record);
            const DownloadTarget target =
                contained_download_target(model_name, remote_path, output, output_raw, remote, files.size());
            out.print(fmt::format("下载: {} -> {}", console::escape_markup(remote),
                                  console::escape_markup(target.shown.string())));
            const std::optional<int64_t> total = file_size_of(record);
            const fs::path partial = partials.partial_for(target.path);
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
                    partial);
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
