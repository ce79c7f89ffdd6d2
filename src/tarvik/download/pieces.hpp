#pragma once
// What every way of fetching a file's bytes shares: reading a Content-Range,
// partial files that must be regular files, and a writer that puts whole
// 1 MiB pieces on disk (so an interrupted transfer resumes from a piece
// boundary).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tarvik/shared/file_handle.hpp"
#include "tarvik/http/message.hpp"

namespace tarvik::download_pieces {

using tarvik::PIECE_SIZE;

/// A Content-Range value: "bytes first-last/total" (total may be "*"), or
/// "bytes */total" for a range that cannot be satisfied.
struct ContentRange {
    std::optional<int64_t> first;  // absent in the "*/total" form
    std::optional<int64_t> last;   // absent in the "*/total" form
    std::optional<int64_t> total;  // absent when "*"
};
std::optional<ContentRange> parse_content_range(const http::Response& response);

/// The whole length the answer itself declares: a 200's Content-Length when
/// the body is not content-coded (then the length counts coded bytes).
std::optional<int64_t> declared_length_of_whole(const http::Response& response);

void create_parent_directories(const std::filesystem::path& target);
/// For a file (`file`: the partial file or a segment file) of the download
/// of `target` that already has files on disk: its folder must still be
/// there. One that is gone was removed under the download, with the bytes
/// written so far: a FileSystemError naming the outermost folder that is
/// gone (or the file, when only it went).
void require_folder_of(const std::filesystem::path& file, const std::filesystem::path& target);
/// The same failure for `file`, which was written and is gone.
[[noreturn]] void removed_during_download(const std::filesystem::path& file, const std::filesystem::path& target);
void finish_by_rename(const std::filesystem::path& partial, const std::filesystem::path& target);

/// The length of an existing partial file, or nullopt when there is none.
/// A link or anything but a regular file there is refused: following it
/// would write outside the chosen folder.
std::optional<int64_t> existing_partial_length(const std::filesystem::path& partial);

/// Collects curl's small writes into whole pieces for a partial file.
class PieceWriter {
public:
    /// `on_piece`, when set, hears each piece's bytes as they are written;
    /// `expected`: the bytes the answer should bring, when fewer than a
    /// piece (the buffer holds that much until more comes).
    PieceWriter(FileHandle file, const std::function<void(size_t)>& written_callback,
                std::function<void(const char*, size_t)> on_piece = {}, size_t expected = PIECE_SIZE);
    /// The same for a file `open` makes only when it is first needed: at
    /// the first whole piece, at open(), or at finish() (then empty or not).
    PieceWriter(std::function<FileHandle()> open, const std::function<void(size_t)>& written_callback,
                std::function<void(const char*, size_t)> on_piece, size_t expected);

    void add(const char* data, size_t size);
    /// Writes the last, shorter piece and closes the file.
    void finish();
    /// Writes what is buffered and lets the buffer go: the answer has
    /// brought its last byte, and its end may be told only later (finish()
    /// then just closes the file).
    void write_out();
    /// Bytes added so far (written or still buffered).
    int64_t added() const { return written_ + static_cast<int64_t>(buffer_.size()); }
    /// Bytes written to the file so far.
    int64_t written() const { return written_; }
    /// Whether its file is made yet.
    bool opened() const { return !open_; }
    /// Makes its file now, if it is not made yet.
    void open();
    /// From now on the written bytes are not told to the callback but
    /// kept, for take_untold() (when another thread writes).
    void hold_progress() { hold_ = true; }
    int64_t take_untold() { return std::exchange(untold_, 0); }

private:
    void flush();

    std::function<FileHandle()> open_;  // set until the file is made
    FileHandle file_;
    const std::function<void(size_t)>& callback_;
    std::function<void(const char*, size_t)> on_piece_;
    std::vector<char> buffer_;
    int64_t written_ = 0;
    bool hold_ = false;
    int64_t untold_ = 0;
};

}  // namespace tarvik::download_pieces
