// download_file: one file of a model into its partial file ("<target>.part"),
// resumed from the partial file's length, renamed onto the target only once
// the whole body is in. Nothing on disk changes before the status passes.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "tarvik/api.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/file_handle.hpp"

namespace tarvik::api {
namespace {

namespace fs = std::filesystem;

constexpr size_t DOWNLOAD_PIECE_SIZE = 1048576;

bool passes(long status) { return status >= 200 && status <= 299; }

HttpStatusError status_error(const http::Response& response) {
    const std::string reason = response.reason.empty() ? "" : " " + response.reason;
    return HttpStatusError(response.status,
                           fmt::format("HTTP {}{} for url: {}", response.status, reason, response.url));
}

std::optional<int64_t> parse_number(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "bytes 100-199/200" gives 100; nullopt for anything else.
std::optional<int64_t> content_range_start(const http::Response& response) {
    const std::string* value = http::find_header(response.headers, "Content-Range");
    if (value == nullptr || value->rfind("bytes ", 0) != 0) return std::nullopt;
    const std::string_view range = std::string_view(*value).substr(6);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_number(range.substr(0, dash));
}

// "bytes */200" gives 200; nullopt for anything else.
std::optional<int64_t> unsatisfied_range_length(const http::Response& response) {
    const std::string* value = http::find_header(response.headers, "Content-Range");
    if (value == nullptr || value->rfind("bytes */", 0) != 0) return std::nullopt;
    return parse_number(std::string_view(*value).substr(8));
}

void create_parent_directories(const fs::path& target) {
    const fs::path parent = target.parent_path();
    if (parent.empty()) return;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
        throw FileSystemError(fmt::format("cannot create directory '{}': {}", parent.string(), error.message()));
    }
}

void finish_by_rename(const fs::path& partial, const fs::path& target) {
    create_parent_directories(target);
    std::error_code error;
    fs::rename(partial, target, error);
    if (error) {
        throw FileSystemError(fmt::format("cannot rename '{}' to '{}': {}", partial.string(), target.string(),
                                          error.message()));
    }
}

// Collects curl's small writes into whole pieces for the partial file.
class PieceWriter {
public:
    PieceWriter(FileHandle file, const ProgressCallback& callback)
        : file_(std::move(file)), callback_(callback) {
        buffer_.reserve(DOWNLOAD_PIECE_SIZE);
    }

    void add(const char* data, size_t size) {
        while (size > 0) {
            const size_t take = std::min(size, DOWNLOAD_PIECE_SIZE - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() == DOWNLOAD_PIECE_SIZE) flush();
        }
    }

    /// Writes the last, shorter piece and closes the file.
    void finish() {
        flush();
        file_.close();
    }

private:
    void flush() {
        if (buffer_.empty()) return;
        file_.write(buffer_.data(), buffer_.size());
        const size_t written = buffer_.size();
        buffer_.clear();
        if (callback_) callback_(written);
    }

    FileHandle file_;
    const ProgressCallback& callback_;
    std::vector<char> buffer_;
};

}  // namespace

void ZentrelApi::download_file(const std::string& model_name, const std::string& remote_path,
                               const fs::path& output, const std::optional<std::string>& model_version,
                               std::optional<int64_t> expected_size, const ProgressCallback& progress_callback) {
    Query query{{"path", remote_path}};
    if (model_version && !model_version->empty()) query.emplace_back("modelVersion", *model_version);

    fs::path partial = output;
    partial += ".part";

    http::Headers extra;
    std::optional<int64_t> existing_size;
    std::error_code error;
    if (fs::exists(partial, error)) {
        const auto size = fs::file_size(partial, error);
        if (error) {
            throw FileSystemError(fmt::format("cannot read the size of '{}': {}", partial.string(), error.message()));
        }
        existing_size = static_cast<int64_t>(size);
        if (expected_size && *existing_size >= *expected_size) {
            finish_by_rename(partial, output);
            return;
        }
        extra.emplace_back("Range", fmt::format("bytes={}-", *existing_size));
    }

    const Endpoint endpoint = Endpoint("/models/").id(model_name).lit("/files/content");
    http::Request request;
    request.method = "GET";
    request.url = _url(endpoint.encoded()) + http::encode_query(query);
    request.headers = _headers_with_key(extra);
    request.timeout_seconds = std::nullopt;
    request.on_tick = tick_;

    std::optional<PieceWriter> writer;
    bool complete_already = false;
    request.on_headers = [&](const http::Response& response) {
        // A range starting at the partial file's end of a complete file.
        if (response.status == 416 && existing_size && unsatisfied_range_length(response) == existing_size) {
            complete_already = true;
            return;
        }
        if (!passes(response.status)) throw status_error(response);
        auto mode = FileHandle::Mode::Create;
        if (existing_size) {
            if (response.status == 206) {
                const auto start = content_range_start(response);
                if (start != existing_size) {
                    const std::string* range = http::find_header(response.headers, "Content-Range");
                    throw TransportError(fmt::format(
                        "GET {} answered the range '{}' instead of one from byte {}", _url(endpoint.raw()),
                        range ? *range : std::string("(none)"), *existing_size));
                }
                mode = FileHandle::Mode::Append;
            } else if (response.status != 200) {
                mode = FileHandle::Mode::Append;
            }
            // 200 is the whole file despite the range: appending it would
            // corrupt the partial file, so it starts over.
        }
        create_parent_directories(output);
        writer.emplace(FileHandle(partial, mode), progress_callback);
    };
    request.on_body = [&](const char* data, size_t size) {
        if (writer) writer->add(data, size);
    };

    _trace("GET", _url(endpoint.raw()));
    client_.send(request);
    // On a failure above, the writer is dropped with only whole pieces
    // written: the next attempt resumes from a piece boundary.

    if (complete_already) {
        finish_by_rename(partial, output);
        return;
    }
    if (!writer) throw TransportError(fmt::format("GET {} ended without an answer", _url(endpoint.raw())));
    writer->finish();
    finish_by_rename(partial, output);
}

}  // namespace tarvik::api
