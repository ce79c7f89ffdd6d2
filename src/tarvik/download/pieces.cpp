/*
 * Reads the lengths an answer declares, and takes its body to disk piece by piece. PieceWriter
 * gathers bytes in a buffer, writes each full piece, and only then shows it to the piece hook and
 * the progress callback; its finish() writes the shorter rest and closes the file, after which
 * finish_by_rename() can move it onto the target. Header values that cannot be read become
 * nullopt, while trouble with files and folders is thrown as FileSystemError.
 */
#include "tarvik/download/pieces.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik::download_pieces {
namespace {

namespace fs = std::filesystem;

// The number must fill the whole text: "12a", an empty text and a value too large for int64_t all
// give nullopt.
std::optional<int64_t> parse_number(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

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
    range.last = parse_number(bounds.substr(dash + 1));
    // Both ends are inclusive, so first equal to last is a valid range of one byte.
    if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
    return range;
}

std::optional<int64_t> declared_length_of_whole(const http::Response& response) {
    const std::string* coding = http::find_header(response.headers, "Content-Encoding");
    // With a content coding, Content-Length counts the encoded bytes, which says nothing about the
    // file's own length.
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

// Always throws. The loop climbs from the file's folder to the first one that exists, so `gone`
// ends as the topmost missing folder: with "/a/b" removed, "/a/b/c/w.part" names "/a/b".
void removed_during_download(const fs::path& file, const fs::path& target) {
    fs::path gone;
    std::error_code error;
    for (fs::path folder = file.parent_path(); !folder.empty() && !fs::exists(folder, error); folder = folder.parent_path()) {
        gone = folder;
        // The root is its own parent, so without this the climb could go on forever.
        if (folder == folder.parent_path()) break;
    }
    if (!gone.empty()) {
        throw FileSystemError(fmt::format("下载中的目录已被删除 / the folder '{}' was removed while '{}' was downloading",
                                          gone.string(), target.filename().string()));
    }
    throw FileSystemError(fmt::format("下载中的文件已被删除 / '{}' was removed while it was being written", file.string()));
}

void require_folder_of(const fs::path& file, const fs::path& target) {
    const fs::path parent = file.parent_path();
    std::error_code error;
    if (!parent.empty() && !fs::is_directory(parent, error)) removed_during_download(file, target);
}

void finish_by_rename(const fs::path& partial, const fs::path& target) {
    // Beside the partial file, the folder is there already.
    if (target.parent_path() != partial.parent_path()) create_parent_directories(target);
    std::error_code error;
    // On POSIX a rename replaces an existing target in one step, but it cannot cross file systems;
    // that case throws and leaves the partial file where it was.
    fs::rename(partial, target, error);
    if (error) {
        throw FileSystemError(fmt::format("cannot rename '{}' to '{}': {}", partial.string(), target.string(),
                                          error.message()));
    }
}

// One status, not followed, gives both the kind of file and its length: it is
// asked for every listed file, often several times.
std::optional<int64_t> existing_partial_length(const fs::path& partial) {
    struct stat status;
    if (::lstat(partial.c_str(), &status) != 0) {
        // Either code means nothing is at that path; other failures throw, so an unreadable
        // partial file is not mistaken for a missing one.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileSystemError(fmt::format("cannot read the status of '{}': {}", partial.string(),
                                          std::system_category().message(errno)));
    }
    if (S_ISLNK(status.st_mode)) {
        throw FileSystemError(fmt::format("refusing to use the symbolic link '{}' as a partial file", partial.string()));
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileSystemError(fmt::format("'{}' is not a regular file", partial.string()));
    }
    return static_cast<int64_t>(status.st_size);
}

PieceWriter::PieceWriter(FileHandle file, const std::function<void(size_t)>& written_callback,
                         std::function<void(const char*, size_t)> on_piece, size_t expected)
    : file_(std::move(file)), callback_(written_callback), on_piece_(std::move(on_piece)) {
    // A small answer reserves only what it expects, and never more than one piece; an expected
    // size of 0 still reserves one byte.
    buffer_.reserve(std::min(PIECE_SIZE, std::max<size_t>(expected, 1)));
}

PieceWriter::PieceWriter(std::function<FileHandle()> open, const std::function<void(size_t)>& written_callback,
                         std::function<void(const char*, size_t)> on_piece, size_t expected)
    : PieceWriter(FileHandle(), written_callback, std::move(on_piece), expected) {
    open_ = std::move(open);
}

void PieceWriter::open() {
    if (!open_) return;
    file_ = open_();
    // Cleared only after the call succeeded: if opening throws, the next open() tries again, and
    // once it worked the file is not opened twice.
    open_ = nullptr;
}

void PieceWriter::add(const char* data, size_t size) {
    while (size > 0) {
        const size_t take = std::min(size, PIECE_SIZE - buffer_.size());
        if (buffer_.size() + take > buffer_.capacity()) buffer_.reserve(PIECE_SIZE);  // more came than expected
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        size -= take;
        // Emptying a full buffer at once means `take` is above zero on every pass, so the loop
        // always moves on.
        if (buffer_.size() == PIECE_SIZE) flush();
    }
}

void PieceWriter::finish() {
    // flush() does nothing on an empty buffer, so an answer without a body gets its file only
    // through this call.
    open();
    flush();
    file_.close();
}

void PieceWriter::write_out() {
    flush();
    // clear() would keep the capacity; swapping with an empty vector gives the memory back while
    // the file stays open for more.
    std::vector<char>().swap(buffer_);
}

void PieceWriter::flush() {
    if (buffer_.empty()) return;
    open();
    // The write comes first: if it throws, the piece reaches neither the hook nor the counts, and
    // its bytes are still in the buffer.
    file_.write(buffer_.data(), buffer_.size());
    if (on_piece_) on_piece_(buffer_.data(), buffer_.size());
    const size_t written = buffer_.size();
    written_ += static_cast<int64_t>(written);
    buffer_.clear();
    if (hold_) {
        // While held, lengths add up here and the callback is not called.
        untold_ += static_cast<int64_t>(written);
    } else if (callback_) {
        callback_(written);
    }
}

}  // namespace tarvik::download_pieces
