#include "tarvik/segmented_download.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tarvik/download_pieces.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/file_handle.hpp"

namespace tarvik::api {
namespace fs = std::filesystem;
using namespace download_pieces;

struct SegmentedDownload::Piece {
    enum class State { Held, Ready, Running, Done, Failed };
    size_t segment = 0;  // its index in the layout
    fs::path file;
    int64_t from = 0;  // first byte asked for
    int64_t end = 0;   // one past the last
    bool first = false;
    State state = State::Held;
    http::Request request;
    std::unique_ptr<PieceWriter> writer;
    std::optional<int64_t> declared;  // a whole-file answer's length
};

SegmentedDownload::SegmentedDownload(ZentrelApi& api, std::string model_name, std::string remote_path,
                                     fs::path output, std::optional<std::string> model_version, int64_t size,
                                     ProgressCallback progress_callback, fs::path partial,
                                     std::vector<download_segments::Segment> segments)
    : api_(api),
      model_name_(std::move(model_name)),
      remote_path_(std::move(remote_path)),
      output_(std::move(output)),
      model_version_(std::move(model_version)),
      size_(size),
      progress_callback_(std::move(progress_callback)),
      partial_(std::move(partial)),
      segments_(std::move(segments)) {}

SegmentedDownload::~SegmentedDownload() = default;

bool SegmentedDownload::begin() {
    const int64_t joined = download_segments::join(partial_, segments_);
    if (joined >= size_) {
        complete_without_segments();
        return false;
    }
    on_disk_ = joined;
    // The partial file goes on to the end of the segment it stops in; each
    // later segment resumes from its own file.
    for (size_t index = 0; index < segments_.size(); ++index) {
        const download_segments::Segment& segment = segments_[index];
        if (segment.end <= joined) continue;
        auto piece = std::make_unique<Piece>();
        piece->segment = index;
        if (pieces_.empty()) {
            piece->file = partial_;
            piece->from = joined;
            piece->first = true;
            piece->state = Piece::State::Ready;
        } else {
            const int64_t have = download_segments::segment_bytes_on_disk(partial_, segment);
            on_disk_ += have;
            if (segment.first + have >= segment.end) continue;
            piece->file = download_segments::segment_file(partial_, segment);
            piece->from = segment.first + have;
        }
        piece->end = segment.end;
        pieces_.push_back(std::move(piece));
    }
    return true;
}

http::Request SegmentedDownload::piece_request(Piece& piece) {
    http::Request request = file_content_request(api_, model_name_, remote_path_, model_version_,
                                                 {{"Range", fmt::format("bytes={}-{}", piece.from, piece.end - 1)}},
                                                 shown_url_);
    request.on_headers = [this, &piece](const http::Response& response) {
        const auto unusable = [&](std::string_view what) {
            const std::string* range = http::find_header(response.headers, "Content-Range");
            return TransportError(fmt::format(
                "GET {} answered {} to a request for bytes {}-{} (Content-Range '{}'); '{}' is kept", shown_url_, what,
                piece.from, piece.end - 1, range ? *range : std::string("(none)"), piece.file.string()));
        };
        if (response.status == 416 && piece.first) {
            // The service holds no byte past the partial file: the file is
            // shorter than listed, and complete as it is (as one request at
            // a time would have it).
            const auto range = parse_content_range(response);
            if (range && !range->first && range->total == piece.from) {
                complete_already_ = true;
                return;
            }
        }
        if (response.status < 200 || response.status > 299) throw status_failure(response);
        if (response.status == 200 && piece.first) {
            // No ranges: this one request fetches the whole file. Bytes of an
            // earlier run are dropped only once a byte of it is in.
            whole_body_ = true;
            piece.declared = declared_length_of_whole(response);
            if (piece.from == 0) {
                create_parent_directories(piece.file);
                piece.writer = std::make_unique<PieceWriter>(FileHandle(piece.file, FileHandle::Mode::Create),
                                                             progress_callback_);
            }
            return;
        }
        if (response.status != 206) throw unusable(fmt::format("status {}", response.status));
        const auto range = parse_content_range(response);
        if (!range || range->first != piece.from || range->last != piece.end - 1 ||
            (range->total && *range->total != size_)) {
            throw unusable("another range");
        }
        if (piece.first) {
            ranges_served_ = true;
            for (auto& other : pieces_) {
                if (other->state == Piece::State::Held) other->state = Piece::State::Ready;
            }
            if (on_ready_ && pieces_.size() > 1) on_ready_();
        }
        create_parent_directories(piece.file);
        piece.writer = std::make_unique<PieceWriter>(FileHandle(piece.file, FileHandle::Mode::Append),
                                                     progress_callback_);
    };
    request.on_body = [this, &piece](const char* data, size_t size) {
        if (complete_already_ || size == 0) return;
        if (whole_body_ && piece.first && !piece.writer) {
            piece.writer =
                std::make_unique<PieceWriter>(FileHandle(piece.file, FileHandle::Mode::Create), progress_callback_);
        }
        if (!piece.writer) return;
        if (!whole_body_ && piece.from + piece.writer->added() + static_cast<int64_t>(size) > piece.end) {
            throw TransportError(fmt::format("GET {} sent more than the bytes {}-{} asked for; '{}' is kept",
                                             shown_url_, piece.from, piece.end - 1, piece.file.string()));
        }
        piece.writer->add(data, size);
    };
    return request;
}

std::optional<size_t> SegmentedDownload::next_ready() {
    if (!offering()) return std::nullopt;
    for (size_t index = 0; index < pieces_.size(); ++index) {
        Piece& piece = *pieces_[index];
        if (piece.state != Piece::State::Ready) continue;
        piece.request = piece_request(piece);
        piece.state = Piece::State::Running;
        api_._trace("GET", shown_url_);
        return index;
    }
    return std::nullopt;
}

// Requests not yet sent may still go: nothing failed, and neither a
// whole-file answer nor the end of the file made them needless.
bool SegmentedDownload::offering() const { return !any_failed_ && !complete_already_ && !whole_body_; }

http::Request& SegmentedDownload::request(size_t index) { return pieces_.at(index)->request; }

void SegmentedDownload::ended(size_t index) {
    Piece& piece = *pieces_.at(index);
    std::unique_ptr<PieceWriter> writer = std::move(piece.writer);
    piece.state = Piece::State::Failed;  // until shown otherwise
    if (complete_already_ || (whole_body_ && !writer)) {
        piece.state = Piece::State::Done;
        return;
    }
    if (!writer) {
        any_failed_ = true;
        throw TransportError(fmt::format("GET {} ended without an answer", shown_url_));
    }
    writer->finish();
    const int64_t got = writer->written();
    const std::optional<int64_t> wanted = whole_body_ ? piece.declared : piece.end - piece.from;
    if (wanted && got < *wanted) {
        any_failed_ = true;
        throw TransportError(fmt::format("GET {} ended after {} of the {} bytes it was to send; '{}' is kept",
                                         shown_url_, got, *wanted, piece.file.string()));
    }
    piece.state = Piece::State::Done;
    if (ranges_served_) join_finished();
}

// Finished segments that continue the partial file join it while the
// others are still coming, so that little is left to copy at the end. A
// segment still being written is never touched: the join stops before it.
void SegmentedDownload::join_finished() {
    size_t finished = segments_.size();
    for (const std::unique_ptr<Piece>& piece : pieces_) {
        if (piece->state != Piece::State::Done) finished = std::min(finished, piece->segment);
    }
    download_segments::join(partial_, std::span<const download_segments::Segment>(segments_).first(finished));
}

void SegmentedDownload::failed(size_t index) {
    Piece& piece = *pieces_.at(index);
    piece.writer.reset();  // whole pieces only stay
    piece.state = Piece::State::Failed;
    any_failed_ = true;
}

bool SegmentedDownload::settled() const {
    const bool more = offering();
    return std::none_of(pieces_.begin(), pieces_.end(), [&](const std::unique_ptr<Piece>& piece) {
        return piece->state == Piece::State::Running ||
               (more && (piece->state == Piece::State::Ready || piece->state == Piece::State::Held));
    });
}

void SegmentedDownload::finish() {
    if (complete_already_ || whole_body_) {
        complete_without_segments();
        return;
    }
    const int64_t joined = download_segments::join(partial_, segments_);
    if (joined != size_) {
        throw TransportError(fmt::format("the segments of '{}' joined to {} of its {} bytes; '{}' is kept",
                                         output_.string(), joined, size_, partial_.string()));
    }
    finish_by_rename(partial_, output_);
}

// The partial file holds the whole file by itself: segment files left by
// an earlier run go before the target appears.
void SegmentedDownload::complete_without_segments() {
    download_segments::remove_segment_files(partial_, segments_);
    finish_by_rename(partial_, output_);
}

}  // namespace tarvik::api
