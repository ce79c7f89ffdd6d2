// models upload: scan and hash every local file, then declare them in an
// upload session and send the parts that the service's plan still asks for.
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/exits.hpp"
#include "cli/failure_report.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "cli/hash_progress.hpp"
#include "cli/upload_run.hpp"
#include "console/console.hpp"
#include "console/markup.hpp"
#include "console/progress.hpp"
#include "tarvik/config/setting_values.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/api/json_values.hpp"
#include "tarvik/upload/files.hpp"
#include "tarvik/shared/text.hpp"

namespace cli {
namespace {

using Json = tarvik::api::Json;
using tarvik::files::LocalFile;

// Searched for inside the service's error message, so recognising a missing model depends on the
// service keeping this wording.
constexpr std::string_view MISSING_MODEL_MARK = "模型不存在";

using tarvik::json_values::member;
using tarvik::json_values::required;

// The session's request as its JSON text, written member by member as the
// JSON value would be: an upload of many files never holds it as JSON.
std::string session_request(const std::string& model_name, int64_t chunk_size, const std::vector<LocalFile>& records) {
    using tarvik::api::json_text;
    std::string request = "{\"modelName\":" + json_text(model_name) + ",\"chunkSize\":" + std::to_string(chunk_size) +
                          ",\"files\":[";
    for (const LocalFile& record : records) {
        if (&record != records.data()) request += ',';
        request += "{\"path\":" + json_text(record.remote_path) + ",\"size\":" + std::to_string(record.size) +
                   ",\"contentHash\":" + json_text(record.content_hash) + "}";
    }
    return request + "]}";
}

void print_missing_model(const std::string& model_name) {
    // The name is escaped because the console reads square brackets as markup, as in [red].
    console::console().print(fmt::format(
        "[red]上传失败 / Upload failed:[/red] 模型仓库 '{}' 不存在，无法上传文件。请先在平台页面创建一个自定义模型，"
        "并确认当前 API Key 用户拥有该模型的编辑权限，然后重新执行 upload。",
        console::escape_markup(model_name)));
}

// The session the service opens for these files, or the command's own
// message and status 1 when the model does not exist.
std::string open_session(ZentrelApi& api, const std::string& model_name, std::string request, Json& answer) {
    try {
        answer = api.create_upload_session_from_text(std::move(request), model_name);
    } catch (const tarvik::ZentrelApiError& e) {
        if (std::string_view(e.what()).find(MISSING_MODEL_MARK) == std::string_view::npos) throw;
        print_missing_model(model_name);
        throw ExitRequest{1};
    }
    const Json& id = required(answer, "sessionId", "the upload session answer");
    if (std::optional<std::string> text = tarvik::json_values::identifier(id)) return std::move(*text);
    throw tarvik::JsonDecodeError(
        fmt::format("'sessionId' is neither text nor an integer: {}", tarvik::json_values::text_of(id)));
}

// What the scan needs of the settings, read before the frame. A
// configuration file that cannot be read is the frame's to report, after the
// hashing; the variables still count. A refused pattern stops the command
// here; jobs only sets how many files are hashed at once, so a value the
// frame refuses hashes with one, and is refused then.
struct ScanSettings {
    int jobs = 1;
    tarvik::PathFilter exclude;
};

ScanSettings scan_settings() {
    std::optional<tarvik::config::SettingValues> values;
    try {
        values = tarvik::config::SettingValues::load();
    } catch (const tarvik::Error&) {
        values.emplace(tarvik::config::ConfigMap{}, tarvik::config::setting_variables(),
                       tarvik::settings::SERVER_CONF_PATH());
    }
    ScanSettings scan;
    scan.exclude = values->exclude_filter();
    try {
        scan.jobs = values->transfer_jobs();
    } catch (const tarvik::Error&) {
        scan.jobs = 1;
    }
    return scan;
}

// Returns a reference into the answer, or to a static empty array when there is no plan, so the
// result stays valid after the return as long as the answer lives. An empty plan sends no parts,
// and the session is then completed directly.
const Json& plan_of(const Json& answer) {
    static const Json no_entries = Json::array();
    const Json* plan = member(answer, "files");
    if (plan != nullptr && !plan->is_array()) {
        throw tarvik::JsonDecodeError("the upload session answer's 'files' is not an array");
    }
    return plan != nullptr ? *plan : no_entries;
}

}  // namespace

void upload_model(const std::string& model_name, const std::string& local_path, const OptText& remote_path,
                  int64_t chunk_size, const OptText& debug) {
    // Everything local first: a configuration problem shows only after hashing.
    if (!tarvik::text::is_utf8(model_name)) {
        throw tarvik::DecodingError("模型名称不是有效的 UTF-8 / the model name is not valid UTF-8: " + model_name);
    }
    const ScanSettings scan = scan_settings();
    const std::vector<LocalFile> records = scan_with_progress(local_path, remote_path, scan.jobs, scan.exclude);
    std::string request = session_request(model_name, chunk_size, records);
    FilesByPlanPath by_plan_path;
    for (const LocalFile& record : records) by_plan_path.emplace(plan_path(record.remote_path), &record);

    with_transfer_client(debug, [&](ZentrelApi& api) {
        Json answer;
        const std::string session_id = open_session(api, model_name, std::move(request), answer);
        console::console().print("上传会话: " + console::escape_markup(session_id));
        bool service_holds_parts = false;
        try {
            const Json& plan = plan_of(answer);
            {
                console::Progress progress(console::console());
                const ProgressBinding binding(api, progress);
                // Several at once print as if they had run one after the other.
                if (api.client().jobs() > 1) progress.keep_listed_order();
                UploadRun(api, progress, session_id, chunk_size, plan, by_plan_path, service_holds_parts).run();
                progress.stop();
            }
            console::console().print_json(api.complete_upload_session(session_id));
        } catch (...) {
            if (service_holds_parts) rethrow_with_resume_hint();
            throw;
        }
    });
}

}  // namespace cli
