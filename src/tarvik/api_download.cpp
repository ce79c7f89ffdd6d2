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
#include "tarvik/partial_files.hpp"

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

/// A Content-Range value: "bytes first-last/total" (total may be "*"), or
/// "bytes */total" for a range that cannot be satisfied.
struct ContentRange {
    std::optional<int64_t> first;  // absent in the "*/total" form
    std::optional<int64_t> total;  // absent when "*"
};

std::optional<ContentRange> parse_content_range(const http::Response& response) {
    const std::string* value = http::find_header(response.headers, "Content-Range");
    if (value == nullptr || value->rfind("bytes ", 0) != 0) return std::nullopt;
    const std::string_view range_text = std::string_view(*value).substr(6);
    const auto slash = range_text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view bounds = range_text.substr(0, slash);
    const std::string_view total_text = range_text.substr(slash + 1);
    ContentRange range;
    if (total_text != "*") {
        range.total = parse_number(total_text);
        if (!range.total) return std::nullopt;
    }
    if (bounds == "*") {
        if (!range.total) return std::nullopt;
        return range;
    }
    const auto dash = bounds.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    range.first = parse_number(bounds.substr(0, dash));
    const auto last = parse_number(bounds.substr(dash + 1));
    if (!range.first || !last || *last < *range.first) return std::nullopt;
    return range;
}

// The whole length the answer itself declares: a 200's Content-Length when
// the body is not content-coded (then the length counts coded bytes).
std::optional<int64_t> declared_length_of_whole(const http::Response& response) {
    const std::string* coding = http::find_header(response.headers, "Content-Encoding");
    if (coding != nullptr && !coding->empty() && *coding != "identity") return std::nullopt;
    const std::string* length = http::find_header(response.headers, "Content-Length");
    return length == nullptr ? std::nullopt : parse_number(*length);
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

// The length of an existing partial file, or nullopt when there is none.
// A link or anything but a regular file there is refused: following it would
// write outside the chosen folder.
std::optional<int64_t> existing_partial_length(const fs::path& partial) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(partial, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw FileSystemError(fmt::format("cannot read the status of '{}': {}", partial.string(), error.message()));
    }
    if (!fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status)) {
        throw FileSystemError(fmt::format("refusing to use the symbolic link '{}' as a partial file", partial.string()));
    }
    if (!fs::is_regular_file(status)) {
        throw FileSystemError(fmt::format("'{}' is not a regular file", partial.string()));
    }
    const auto size = fs::file_size(partial, error);
    if (error) {
        throw FileSystemError(fmt::format("cannot read the size of '{}': {}", partial.string(), error.message()));
    }
    return static_cast<int64_t>(size);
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

    /// Bytes written to the file so far.
    int64_t written() const { return written_; }

private:
    void flush() {
        if (buffer_.empty()) return;
        file_.write(buffer_.data(), buffer_.size());
        const size_t written = buffer_.size();
        written_ += static_cast<int64_t>(written);
        buffer_.clear();
        if (callback_) callback_(written);
    }

    FileHandle file_;
    const ProgressCallback& callback_;
    std::vector<char> buffer_;
    int64_t written_ = 0;
};

}  // namespace

void ZentrelApi::download_file(const std::string& model_name, const std::string& remote_path,
                               const fs::path& output, const std::optional<std::string>& model_version,
                               std::optional<int64_t> expected_size, const ProgressCallback& progress_callback,
                               const fs::path& partial_file) {
    Query query{{"path", remote_path}};
    if (model_version && !model_version->empty()) query.emplace_back("modelVersion", *model_version);

    const fs::path partial = partial_file.empty() ? default_partial_path(output) : partial_file;

    http::Headers extra;
    std::optional<int64_t> existing_size = existing_partial_length(partial);
    if (existing_size) {
        if (expected_size && *existing_size >= *expected_size) {
            finish_by_rename(partial, output);
            return;
        }
        extra.emplace_back("Range", fmt::format("bytes={}-", *existing_size));
    }

    const Endpoint endpoint = Endpoint("/models/").id(model_name).lit("/files/content");
    const std::string shown_url = _url(endpoint.raw());
    http::Request request;
    request.method = "GET";
    request.url = _url(endpoint.encoded()) + http::encode_query(query);
    request.headers = _headers_with_key(extra);
    request.timeout_seconds = std::nullopt;
    request.stall_seconds = transfer_stall_seconds_;
    request.on_tick = tick_;

    auto unusable_range = [&](const http::Response& response) {
        const std::string* range = http::find_header(response.headers, "Content-Range");
        return TransportError(fmt::format(
            "GET {} answered the range '{}' instead of one from byte {}; the partial file '{}' is kept "
            "(delete it to start the file over)",
            shown_url, range ? *range : std::string("(none)"), existing_size.value_or(0), partial.string()));
    };

    std::optional<PieceWriter> writer;
    auto mode = FileHandle::Mode::Create;
    // A 200 to a ranged request restarts the file, but only once a byte of
    // the new body is in: an empty answer leaves the partial file as it is.
    bool open_on_first_byte = false;
    bool complete_already = false;
    std::optional<int64_t> declared_total;
    request.on_headers = [&](const http::Response& response) {
        // A range starting at the end of a complete partial file.
        if (response.status == 416 && existing_size) {
            const auto range = parse_content_range(response);
            if (range && !range->first && range->total == existing_size) {
                complete_already = true;
                return;
            }
        }
        if (response.status == 416 && existing_size) {
            const HttpStatusError refused = status_error(response);
            throw HttpStatusError(416, fmt::format("{}; the partial file '{}' is kept (delete it to start the file over)",
                                                   refused.what(), partial.string()));
        }
        if (!passes(response.status)) throw status_error(response);
        if (response.status == 206) {
            const auto range = parse_content_range(response);
            if (!range) throw unusable_range(response);
            if (!range->first) {
                // "*/N" in a passing answer: nothing to send past byte N.
                if (existing_size && range->total == existing_size) {
                    complete_already = true;
                    return;
                }
                throw unusable_range(response);
            }
            if (*range->first != existing_size.value_or(0)) throw unusable_range(response);
            declared_total = range->total;
            if (existing_size) mode = FileHandle::Mode::Append;
        } else if (response.status == 200) {
            declared_total = declared_length_of_whole(response);
            open_on_first_byte = existing_size.has_value();
        } else if (existing_size) {
            mode = FileHandle::Mode::Append;
        }
        if (!open_on_first_byte) {
            create_parent_directories(output);
            writer.emplace(FileHandle(partial, mode), progress_callback);
        }
    };
    request.on_body = [&](const char* data, size_t size) {
        if (complete_already || size == 0) return;
        if (!writer && open_on_first_byte) {
            create_parent_directories(output);
            writer.emplace(FileHandle(partial, FileHandle::Mode::Create), progress_callback);
        }
        if (writer) writer->add(data, size);
    };

    _trace("GET", shown_url);
    client_.send(request);
    // On a failure above, the writer is dropped with only whole pieces
    // written: the next attempt resumes from a piece boundary.

    if (complete_already || (open_on_first_byte && !writer)) {
        finish_by_rename(partial, output);
        return;
    }
    if (!writer) throw TransportError(fmt::format("GET {} ended without an answer", shown_url));
    writer->finish();
    const int64_t length = (mode == FileHandle::Mode::Append ? *existing_size : 0) + writer->written();
    if (declared_total && length < *declared_total) {
        throw TransportError(fmt::format(
            "GET {} ended after {} of the {} bytes it declared; the partial file '{}' is kept", shown_url, length,
            *declared_total, partial.string()));
    }
    finish_by_rename(partial, output);
}

}  // namespace tarvik::api
