// download_file: one file of a model into its partial file ("<target>.part"),
// resumed from the partial file's length, renamed onto the target only once
// the whole body is in; its steps are those of FileDownload, sent here one
// after the other.
#include <fmt/format.h>

#include "tarvik/api/api.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/download/file_download.hpp"
#include "tarvik/download/partial_files.hpp"

namespace tarvik::api {

namespace fs = std::filesystem;

http::Request file_content_request(const ZentrelApi& api, const std::string& model_name, const std::string& remote_path,
                                   const std::optional<std::string>& model_version, const http::Headers& extra) {
    Query query{{"path", remote_path}};
    if (model_version && !model_version->empty()) query.emplace_back("modelVersion", *model_version);
    const Endpoint endpoint = Endpoint("/models/").id(model_name).lit("/files/content");
    http::Request request;
    request.method = "GET";
    request.url = api._url(endpoint.encoded()) + http::encode_query(query);
    request.headers = api._headers_with_key(extra);
    api._apply_connection_settings(request);
    request.timeout_seconds = std::nullopt;
    request.stall_seconds = api.transfer_stall_seconds();
    request.on_tick = api.tick();
    // The URL has no query in messages: the file is named apart.
    request.subject = fmt::format("file '{}'", remote_path);
    api._trace_each_sending(request, api._url(endpoint.raw()));
    return request;
}

void ZentrelApi::download_file(const std::string& model_name, const std::string& remote_path,
                               const fs::path& output, const std::optional<std::string>& model_version,
                               std::optional<int64_t> expected_size, const ProgressCallback& progress_callback,
                               const fs::path& partial_file,
                               std::span<const download_segments::Segment> segments) {
    FileDownloadPlan plan{model_name,
                          remote_path,
                          output,
                          partial_file.empty() ? default_partial_path(output) : partial_file,
                          model_version,
                          expected_size,
                          {segments.begin(), segments.end()},
                          1,
                          std::nullopt,
                          {}};
    FileDownload download(*this, std::move(plan), progress_callback);
    if (!download.begin()) return;
    while (const std::optional<size_t> index = download.next_ready()) {
        try {
            _send(download.request(*index));
            download.ended(*index);
        } catch (...) {
            // Only whole pieces stay: the next attempt resumes from a piece
            // boundary.
            download.failed(*index);
            throw;
        }
    }
    download.finish();
}

}  // namespace tarvik::api
