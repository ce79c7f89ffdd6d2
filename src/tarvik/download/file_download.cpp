#include "tarvik/download/file_download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tarvik/download/pieces.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/download/ranged_answer.hpp"

namespace tarvik::api {
namespace fs = std::filesystem;
using download_pieces::PieceWriter;
using ranged_answer::Kind;

namespace {

// Which version of the file the partial file holds, as the service named it,
// kept with the partial file where the file system keeps attributes.
constexpr const char* VALIDATOR_ATTRIBUTE = "user.tarvik.validator";

std::string stored_validator(const fs::path& partial) {
    char value[512];
    const ssize_t length = ::lgetxattr(partial.c_str(), VALIDATOR_ATTRIBUTE, value, sizeof value);
    return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

// A strong entity tag, else the modification date: what If-Range may name.
std::string validator_of(const http::Response& response) {
    if (const std::string* tag = http::find_header(response.headers, "ETag"); tag && !tag->empty() && tag->rfind("W/", 0) != 0) {
        return *tag;
    }
    const std::string* modified = http::find_header(response.headers, "Last-Modified");
    return modified ? *modified : std::string();
}

FileSystemError in_use(const fs::path& partial) {
    return FileSystemError(fmt::format(
        "'{}' is being written by another tarvik run: one run per output folder at a time (wait for it to end, then "
        "run again)",
        partial.string()));
}

}  // namespace

// The partial file is locked (flock) by the run that writes it, from the
// moment this run finds or creates it until the download object goes: two
// runs into one folder never append to one file.
PartialLock::~PartialLock() {
    if (fd_ >= 0) ::close(fd_);
}

void PartialLock::take(int fd, const fs::path& partial) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw in_use(partial);
    }
    fd_ = fd;
}

void PartialLock::lock_existing(const fs::path& partial) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw FileSystemError(fmt::format("cannot open '{}': {}", partial.string(), std::strerror(errno)));
    take(fd, partial);
}

void PartialLock::create(const fs::path& partial) {
    // Created exclusively: a file another run made in the meantime is its own.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) throw in_use(partial);
        throw FileSystemError(fmt::format("cannot create '{}': {}", partial.string(), std::strerror(errno)));
    }
    take(fd, partial);
}

struct FileDownload::Piece {
    enum class State { Held, Ready, Running, Waiting, Done, Failed };
    size_t segment = 0;            // its index in the layout (segmented)
    fs::path file;                 // where its bytes go
    ranged_answer::Asked asked;
    State state = State::Held;
    http::Request request;
    std::string name;  // of its request, for messages (the request itself moves to the client)
    std::unique_ptr<PieceWriter> writer;
    Kind kind = Kind::Range;
    std::optional<int64_t> ends_at;  // where the answer said its body ends
    int failures_in_row = 0;         // attempts that failed without a byte more
    bool again = false;              // set back after a failure: offered even after a whole-file answer
    std::string validator_before;    // the version named before this attempt's answer

    bool first() const { return asked.continues_partial; }
};

FileDownload::FileDownload(ZentrelApi& api, FileDownloadPlan plan, ProgressCallback progress_callback)
    : api_(api), plan_(std::move(plan)), progress_callback_(std::move(progress_callback)) {
    if (plan_.md5) check_.emplace();
    if (plan_.aside.empty()) plan_.aside = fs::path(plan_.output) += ".mismatch";
}

FileDownload::~FileDownload() = default;

bool FileDownload::begin() {
    // Segments an earlier run left: what continues the partial file is
    // joined onto it, so it is never fetched again.
    std::optional<int64_t> existing = download_pieces::existing_partial_length(plan_.partial);
    if (existing) {
        lock_.lock_existing(plan_.partial);
        validator_ = stored_validator(plan_.partial);
    }
    if (!plan_.layout.empty()) {
        const int64_t joined = download_segments::join(plan_.partial, plan_.layout);
        existing = download_pieces::existing_partial_length(plan_.partial);
        if (check_) check_->catch_up(plan_.partial);
        if (joined >= *plan_.size) {
            complete_without_segments();
            return false;
        }
        bool segments_left = false;
        for (const download_segments::Segment& segment : plan_.layout) {
            segments_left = segments_left ||
                            (segment.first > joined && download_segments::segment_bytes_on_disk(plan_.partial, segment) > 0);
        }
        if (plan_.in_segments || segments_left) {
            plan_segments(joined);
            return true;
        }
    }
    if (check_) check_->catch_up(plan_.partial);  // the bytes an earlier run left, read once
    if (existing && plan_.size && *existing >= *plan_.size) {
        complete_without_segments();
        return false;
    }
    plan_whole(existing);
    return true;
}

// One request: the whole file, or the rest from the partial file's length.
void FileDownload::plan_whole(std::optional<int64_t> existing) {
    auto piece = std::make_unique<Piece>();
    piece->file = plan_.partial;
    piece->asked.from = existing.value_or(0);
    piece->asked.ranged = existing.has_value();
    piece->asked.size = plan_.size;
    piece->state = Piece::State::Ready;
    on_disk_ = existing.value_or(0);
    pieces_.push_back(std::move(piece));
}

// The partial file goes on to the end of the segment it stops in; each
// later segment resumes from its own file.
void FileDownload::plan_segments(int64_t joined) {
    in_segments_ = true;
    on_disk_ = joined;
    for (size_t index = 0; index < plan_.layout.size(); ++index) {
        const download_segments::Segment& segment = plan_.layout[index];
        if (segment.end <= joined) continue;
        auto piece = std::make_unique<Piece>();
        piece->segment = index;
        piece->asked.ranged = true;
        piece->asked.end = segment.end;
        piece->asked.size = plan_.size;
        if (pieces_.empty()) {
            piece->file = plan_.partial;
            piece->asked.from = joined;
            piece->state = Piece::State::Ready;
        } else {
            const int64_t have = download_segments::segment_bytes_on_disk(plan_.partial, segment);
            on_disk_ += have;
            if (segment.first + have >= segment.end) continue;
            piece->file = download_segments::segment_file(plan_.partial, segment);
            piece->asked.from = segment.first + have;
            piece->asked.continues_partial = false;
        }
        pieces_.push_back(std::move(piece));
    }
}

http::Request FileDownload::piece_request(Piece& piece) {
    http::Headers extra;
    if (piece.asked.ranged) {
        extra.emplace_back("Range", piece.asked.end ? fmt::format("bytes={}-{}", piece.asked.from, *piece.asked.end - 1)
                                                    : fmt::format("bytes={}-", piece.asked.from));
        // Another version of the file answers with the whole of it (200),
        // never with its bytes spliced onto this one's.
        if (!validator_.empty()) extra.emplace_back("If-Range", validator_);
    }
    http::Request request = file_content_request(api_, plan_.model_name, plan_.remote_path, plan_.model_version, extra);
    request.on_headers = [this, &piece](const http::Response& response) { on_answer(piece, response); };
    request.on_body = [this, &piece](const char* data, size_t size) { on_bytes(piece, data, size); };
    return request;
}

void FileDownload::on_answer(Piece& piece, const http::Response& response) {
    const ranged_answer::Verdict verdict = ranged_answer::judge(response, piece.name, piece.asked, piece.file);
    piece.kind = verdict.kind;
    piece.ends_at = verdict.ends_at;
    if (verdict.kind != Kind::Complete && piece.first()) {
        if (std::string named = validator_of(response); !named.empty()) validator_ = std::move(named);
    }
    if (verdict.kind == Kind::Complete) {
        complete_already_ = true;
        return;
    }
    if (verdict.kind == Kind::Whole) {
        // No ranges: this one request fetches the whole file. Bytes of an
        // earlier run are dropped only once a byte of it is in.
        whole_body_ = true;
        if (check_) check_->restart();
        const bool nothing_to_lose = piece.asked.from == 0;
        piece.asked.from = 0;
        if (nothing_to_lose) piece.writer = partial_writer(FileHandle::Mode::Create);
        return;
    }
    if (piece.first() && pieces_.size() > 1 && !whole_body_) {
        ranges_served_ = true;
        for (auto& other : pieces_) {
            if (other->state == Piece::State::Held) other->state = Piece::State::Ready;
        }
        if (on_ready_) on_ready_();
    }
    if (piece.file == plan_.partial) {
        piece.writer = partial_writer(FileHandle::Mode::Append);
        return;
    }
    download_pieces::create_parent_directories(piece.file);
    piece.writer = std::make_unique<PieceWriter>(FileHandle(piece.file, FileHandle::Mode::Append), progress_callback_);
}

// The partial file's own writer: its bytes come in file order, so they are
// hashed as they are written.
std::unique_ptr<PieceWriter> FileDownload::partial_writer(FileHandle::Mode mode) {
    download_pieces::create_parent_directories(plan_.partial);
    if (!lock_.held()) lock_.create(plan_.partial);
    std::function<void(const char*, size_t)> on_piece;
    if (check_) on_piece = [this](const char* data, size_t size) { check_->add(data, size); };
    auto writer = std::make_unique<PieceWriter>(FileHandle(plan_.partial, mode), progress_callback_, std::move(on_piece));
    // Nothing is kept where the file system has no attributes.
    if (!validator_.empty()) {
        ::lsetxattr(plan_.partial.c_str(), VALIDATOR_ATTRIBUTE, validator_.data(), validator_.size(), 0);
    }
    return writer;
}

void FileDownload::on_bytes(Piece& piece, const char* data, size_t size) {
    if (complete_already_ || size == 0) return;
    if (!piece.writer && piece.kind == Kind::Whole) piece.writer = partial_writer(FileHandle::Mode::Create);
    if (!piece.writer) return;
    if (piece.kind == Kind::Range && piece.asked.end &&
        piece.asked.from + piece.writer->added() + static_cast<int64_t>(size) > *piece.asked.end) {
        throw TransportError(fmt::format("{} sent more than the bytes {}-{} asked for{}", piece.name,
                                         piece.asked.from, *piece.asked.end - 1, ranged_answer::kept_note(piece.file)));
    }
    piece.writer->add(data, size);
}

std::optional<size_t> FileDownload::next_ready() {
    for (size_t index = 0; index < pieces_.size(); ++index) {
        Piece& piece = *pieces_[index];
        if (piece.state != Piece::State::Ready) continue;
        // A whole-file answer makes the other requests needless, not the
        // rest of its own body.
        if (!offering() && !offered_again(piece)) continue;
        piece.validator_before = validator_;
        piece.request = piece_request(piece);
        piece.name = http::named(piece.request);
        piece.state = Piece::State::Running;
        return index;
    }
    return std::nullopt;
}

// Requests not yet sent may still go: nothing failed, and neither a
// whole-file answer nor the end of the file made them needless.
bool FileDownload::offering() const { return !any_failed_ && !complete_already_ && !whole_body_; }

// A request set back goes on after a whole-file answer too: it is the rest
// of that answer.
bool FileDownload::offered_again(const Piece& piece) const { return piece.again && !any_failed_ && !complete_already_; }

http::Request& FileDownload::request(size_t index) { return pieces_.at(index)->request; }

void FileDownload::ended(size_t index) {
    Piece& piece = *pieces_.at(index);
    if (complete_already_ || (piece.kind == Kind::Whole && !piece.writer)) {
        // Nothing past the partial file, or an empty whole-file answer that
        // leaves it as it is.
        piece.state = Piece::State::Done;
        return;
    }
    if (!piece.writer) throw TransportError(fmt::format("{} ended without an answer", piece.name));
    piece.writer->finish();
    const int64_t reached = piece.asked.from + piece.writer->written();
    if (piece.ends_at && reached < *piece.ends_at) {
        const std::string shortfall =
            fmt::format("after {} of the {} bytes {}", piece.writer->written(), *piece.ends_at - piece.asked.from,
                        piece.kind == Kind::Range && piece.asked.end ? "asked for" : "it declared");
        throw TransportError(fmt::format("{} ended {}{}", piece.name, shortfall, ranged_answer::kept_note(piece.file)),
                             TransportError::Stage::Sent, "the body ended " + shortfall);
    }
    piece.writer.reset();
    piece.state = Piece::State::Done;
    if (ranges_served_) join_finished();
}

// Finished segments that continue the partial file join it while the
// others are still coming, so that little is left to copy at the end. A
// segment still being written is never touched: the join stops before it.
void FileDownload::join_finished() {
    size_t finished = plan_.layout.size();
    for (const std::unique_ptr<Piece>& piece : pieces_) {
        if (piece->state != Piece::State::Done) finished = std::min(finished, piece->segment);
    }
    download_segments::join(plan_.partial,
                            std::span<const download_segments::Segment>(plan_.layout).first(finished));
    if (check_) check_->catch_up(plan_.partial);  // the joined bytes, while they are fresh in the cache
}

void FileDownload::failed(size_t index) {
    Piece& piece = *pieces_.at(index);
    piece.writer.reset();  // whole pieces only stay
    piece.state = Piece::State::Failed;
    any_failed_ = true;
}

FileDownload::SetBack FileDownload::set_back(size_t index) {
    Piece& piece = *pieces_.at(index);
    const bool wrote = piece.writer != nullptr;
    if (piece.writer) {
        piece.writer->finish();
        piece.writer.reset();
    }
    const int64_t was_at = piece.asked.from;
    if (piece.file == plan_.partial) {
        // Where the partial file stands is where its bytes go on, whatever
        // this attempt's answer was.
        const int64_t have = download_pieces::existing_partial_length(plan_.partial).value_or(0);
        if (!wrote) {
            // A whole-file answer that wrote nothing replaced nothing: the
            // file still holds the version named before it.
            validator_ = piece.validator_before;
            if (check_ && piece.kind == Kind::Whole) check_->restart();
        }
        if (check_) check_->catch_up(plan_.partial);
        if (piece.kind == Kind::Whole) piece.asked.end.reset();  // the service sends the whole file, not segments
        piece.asked.ranged = have > 0 || piece.asked.end.has_value();
        piece.asked.from = have;
    } else {
        const download_segments::Segment& segment = plan_.layout[piece.segment];
        piece.asked.from = segment.first + download_segments::segment_bytes_on_disk(plan_.partial, segment);
    }
    const bool got_further = piece.asked.from > was_at || (piece.kind == Kind::Whole && wrote);
    piece.failures_in_row = got_further ? 1 : piece.failures_in_row + 1;
    piece.kind = Kind::Range;
    piece.ends_at.reset();
    piece.again = true;
    piece.state = Piece::State::Waiting;
    return {piece.failures_in_row, got_further};
}

void FileDownload::make_ready(size_t index) {
    Piece& piece = *pieces_.at(index);
    if (piece.state == Piece::State::Waiting) piece.state = Piece::State::Ready;
}

bool FileDownload::settled() const {
    const bool more = offering();
    return std::none_of(pieces_.begin(), pieces_.end(), [&](const std::unique_ptr<Piece>& piece) {
        return piece->state == Piece::State::Running || piece->state == Piece::State::Waiting ||
               (piece->state == Piece::State::Ready && (more || offered_again(*piece))) ||
               (more && piece->state == Piece::State::Held);
    });
}

void FileDownload::finish() {
    if (complete_already_ || whole_body_ || !in_segments_) {
        complete_without_segments();
        return;
    }
    const int64_t joined = download_segments::join(plan_.partial, plan_.layout);
    if (joined != *plan_.size) {
        throw TransportError(fmt::format("the segments of '{}' joined to {} of its {} bytes{}", plan_.output.string(),
                                         joined, *plan_.size, ranged_answer::kept_note(plan_.partial)));
    }
    put_in_place();
}

// The partial file holds the whole file by itself: segment files an earlier
// run left go before the target appears, so a finished file never leaves
// any behind.
void FileDownload::complete_without_segments() {
    if (!plan_.layout.empty()) download_segments::remove_segment_files(plan_.partial, plan_.layout);
    put_in_place();
}

// With a listed hash, only bytes that match it become the target. Others
// are moved aside, where neither a listed file nor a partial file can take
// them for its own: nothing is lost, and the next run fetches the file
// afresh.
void FileDownload::put_in_place() {
    if (check_) {
        const std::string got = check_->digest(plan_.partial);
        check_.reset();
        if (got != plan_.md5) {
            download_pieces::finish_by_rename(plan_.partial, plan_.aside);
            throw IntegrityError(fmt::format(
                "内容校验失败 / the downloaded bytes of '{}' do not match the listed hash: listed {}, downloaded {}; "
                "they were moved to '{}'",
                plan_.remote_path, *plan_.md5, got, plan_.aside.string()));
        }
    }
    download_pieces::finish_by_rename(plan_.partial, plan_.output);
}

}  // namespace tarvik::api
