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

struct FileDownload::Writer : PieceWriter {
    using PieceWriter::PieceWriter;
};

FileDownload::FileDownload(ZentrelApi& api, std::string model_name, std::string remote_path, fs::path output,
                           std::optional<std::string> model_version, std::optional<int64_t> expected_size,
                           ProgressCallback progress_callback, fs::path partial_file)
    : api_(api),
      model_name_(std::move(model_name)),
      remote_path_(std::move(remote_path)),
      output_(std::move(output)),
      model_version_(std::move(model_version)),
      expected_size_(expected_size),
      progress_callback_(std::move(progress_callback)),
      partial_(partial_file.empty() ? default_partial_path(output_) : std::move(partial_file)) {}

FileDownload::~FileDownload() = default;

bool FileDownload::begin() {
    Query query{{"path", remote_path_}};
    if (model_version_ && !model_version_->empty()) query.emplace_back("modelVersion", *model_version_);

    http::Headers extra;
    existing_size_ = existing_partial_length(partial_);
    if (existing_size_) {
        if (expected_size_ && *existing_size_ >= *expected_size_) {
            finish_by_rename(partial_, output_);
            return false;
        }
        extra.emplace_back("Range", fmt::format("bytes={}-", *existing_size_));
    }

    const Endpoint endpoint = Endpoint("/models/").id(model_name_).lit("/files/content");
    shown_url_ = api_._url(endpoint.raw());
    request_.method = "GET";
    request_.url = api_._url(endpoint.encoded()) + http::encode_query(query);
    request_.headers = api_._headers_with_key(extra);
    request_.timeout_seconds = std::nullopt;
    request_.stall_seconds = api_.transfer_stall_seconds();
    request_.on_tick = api_.tick();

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
        finish_by_rename(partial_, output_);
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
    finish_by_rename(partial_, output_);
}

void ZentrelApi::download_file(const std::string& model_name, const std::string& remote_path,
                               const fs::path& output, const std::optional<std::string>& model_version,
                               std::optional<int64_t> expected_size, const ProgressCallback& progress_callback,
                               const fs::path& partial_file) {
    FileDownload download(*this, model_name, remote_path, output, model_version, expected_size, progress_callback,
                          partial_file);
    if (!download.begin()) return;
    _send(download.request());
    // On a failure above, the download is dropped with only whole pieces
    // written: the next attempt resumes from a piece boundary.
    download.finish();
}

}  // namespace tarvik::api
