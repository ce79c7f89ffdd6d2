// download_file: one file of a model into its partial file ("<target>.part"),
// resumed from the partial file's length, renamed onto the target only once
// the whole body is in. Nothing on disk changes before the status passes,
// except that segment files an earlier run left and that continue the
// partial file are joined onto it first (the bytes stay the same).
#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "tarvik/api.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/download_pieces.hpp"
#include "tarvik/download_segments.hpp"
#include "tarvik/file_handle.hpp"
#include "tarvik/partial_files.hpp"

namespace tarvik::api {
using namespace download_pieces;
namespace {

namespace fs = std::filesystem;

bool passes(long status) { return status >= 200 && status <= 299; }

}  // namespace

struct FileDownload::Writer : download_pieces::PieceWriter {
    using PieceWriter::PieceWriter;
};

FileDownload::FileDownload(ZentrelApi& api, std::string model_name, std::string remote_path, fs::path output,
                           std::optional<std::string> model_version, std::optional<int64_t> expected_size,
                           ProgressCallback progress_callback, fs::path partial_file,
                           std::vector<download_segments::Segment> segments)
    : api_(api),
      model_name_(std::move(model_name)),
      remote_path_(std::move(remote_path)),
      output_(std::move(output)),
      model_version_(std::move(model_version)),
      expected_size_(expected_size),
      progress_callback_(std::move(progress_callback)),
      partial_(partial_file.empty() ? default_partial_path(output_) : std::move(partial_file)),
      segments_(std::move(segments)) {}

FileDownload::~FileDownload() = default;

http::Request file_content_request(const ZentrelApi& api, const std::string& model_name, const std::string& remote_path,
                                   const std::optional<std::string>& model_version, const http::Headers& extra,
                                   std::string& shown_url) {
    Query query{{"path", remote_path}};
    if (model_version && !model_version->empty()) query.emplace_back("modelVersion", *model_version);
    const Endpoint endpoint = Endpoint("/models/").id(model_name).lit("/files/content");
    shown_url = api._url(endpoint.raw());
    http::Request request;
    request.method = "GET";
    request.url = api._url(endpoint.encoded()) + http::encode_query(query);
    request.headers = api._headers_with_key(extra);
    request.timeout_seconds = std::nullopt;
    request.stall_seconds = api.transfer_stall_seconds();
    request.on_tick = api.tick();
    return request;
}

bool FileDownload::begin() {
    http::Headers extra;
    // Segments an earlier run with several jobs left: what continues the
    // partial file is joined onto it, so it is not fetched again.
    if (!segments_.empty()) download_segments::join(partial_, segments_);
    existing_size_ = existing_partial_length(partial_);
    if (existing_size_) {
        if (expected_size_ && *existing_size_ >= *expected_size_) {
            complete();
            return false;
        }
        extra.emplace_back("Range", fmt::format("bytes={}-", *existing_size_));
    }
    request_ = file_content_request(api_, model_name_, remote_path_, model_version_, extra, shown_url_);

    request_.on_headers = [this](const http::Response& response) {
        auto unusable_range = [&] {
            const std::string* range = http::find_header(response.headers, "Content-Range");
            return TransportError(fmt::format(
                "GET {} answered the range '{}' instead of one from byte {}; the partial file '{}' is kept "
                "(delete it to start the file over)",
                shown_url_, range ? *range : std::string("(none)"), existing_size_.value_or(0), partial_.string()));
        };
        // A range starting at the end of a complete partial file.
        if (response.status == 416 && existing_size_) {
            const auto range = parse_content_range(response);
            if (range && !range->first && range->total == existing_size_) {
                complete_already_ = true;
                return;
            }
        }
        if (response.status == 416 && existing_size_) {
            const HttpStatusError refused = status_failure(response);
            throw HttpStatusError(416, fmt::format("{}; the partial file '{}' is kept (delete it to start the file over)",
                                                   refused.what(), partial_.string()));
        }
        if (!passes(response.status)) throw status_failure(response);
        if (response.status == 206) {
            const auto range = parse_content_range(response);
            if (!range) throw unusable_range();
            if (!range->first) {
                // "*/N" in a passing answer: nothing to send past byte N.
                if (existing_size_ && range->total == existing_size_) {
                    complete_already_ = true;
                    return;
                }
                throw unusable_range();
            }
            if (*range->first != existing_size_.value_or(0)) throw unusable_range();
            declared_total_ = range->total;
            if (existing_size_) append_ = true;
        } else if (response.status == 200) {
            declared_total_ = declared_length_of_whole(response);
            // A 200 to a ranged request restarts the file, but only once a
            // byte of the new body is in: an empty answer leaves the partial
            // file as it is.
            open_on_first_byte_ = existing_size_.has_value();
        } else if (existing_size_) {
            append_ = true;
        }
        if (!open_on_first_byte_) {
            create_parent_directories(output_);
            writer_ = std::make_unique<Writer>(
                FileHandle(partial_, append_ ? FileHandle::Mode::Append : FileHandle::Mode::Create), progress_callback_);
        }
    };
    request_.on_body = [this](const char* data, size_t size) {
        if (complete_already_ || size == 0) return;
        if (!writer_ && open_on_first_byte_) {
            create_parent_directories(output_);
            writer_ = std::make_unique<Writer>(FileHandle(partial_, FileHandle::Mode::Create), progress_callback_);
        }
        if (writer_) writer_->add(data, size);
    };

    api_._trace("GET", shown_url_);
    return true;
}

void FileDownload::finish() {
    if (complete_already_ || (open_on_first_byte_ && !writer_)) {
        complete();
        return;
    }
    if (!writer_) throw TransportError(fmt::format("GET {} ended without an answer", shown_url_));
    writer_->finish();
    const int64_t length = (append_ ? *existing_size_ : 0) + writer_->written();
    writer_.reset();
    if (declared_total_ && length < *declared_total_) {
        throw TransportError(fmt::format(
            "GET {} ended after {} of the {} bytes it declared; the partial file '{}' is kept", shown_url_, length,
            *declared_total_, partial_.string()));
    }
    complete();
}

// Segment files still there hold bytes the partial file now has: they go
// before the target appears, so a finished file never leaves any behind.
void FileDownload::complete() {
    download_segments::remove_segment_files(partial_, segments_);
    finish_by_rename(partial_, output_);
}

void ZentrelApi::download_file(const std::string& model_name, const std::string& remote_path,
                               const fs::path& output, const std::optional<std::string>& model_version,
                               std::optional<int64_t> expected_size, const ProgressCallback& progress_callback,
                               const fs::path& partial_file,
                               std::span<const download_segments::Segment> segments) {
    FileDownload download(*this, model_name, remote_path, output, model_version, expected_size, progress_callback,
                          partial_file, {segments.begin(), segments.end()});
    if (!download.begin()) return;
    _send(download.request());
    // On a failure above, the download is dropped with only whole pieces
    // written: the next attempt resumes from a piece boundary.
    download.finish();
}

}  // namespace tarvik::api
