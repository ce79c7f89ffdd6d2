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

// Read at whatever length it has: a version cut short would name no
// version, and the resume would go on unchecked. One call for the usual
// tag; a longer one is asked for its size first.
std::string stored_validator(const fs::path& partial) {
    std::string value(256, '\0');
    for (;;) {
        const ssize_t length = ::lgetxattr(partial.c_str(), VALIDATOR_ATTRIBUTE, value.data(), value.size());
        if (length > 0) return value.substr(0, static_cast<size_t>(length));
        if (length == 0 || errno != ERANGE) return {};
        const ssize_t size = ::lgetxattr(partial.c_str(), VALIDATOR_ATTRIBUTE, nullptr, 0);
        if (size <= 0) return {};
        value.assign(static_cast<size_t>(size), '\0');  // it may grow again before the next call: the loop
    }
}

// A strong entity tag, else the modification date: what If-Range may name.
std::string validator_of(const http::Response& response) {
    if (const std::string* tag = http::find_header(response.headers, "ETag"); tag && !tag->empty() && tag->rfind("W/", 0) != 0) {
        return *tag;
    }
    const std::string* modified = http::find_header(response.headers, "Last-Modified");
    return modified ? *modified : std::string();
}

// Two descriptors of a new file beside the partial file whose name is gone
// as soon as they are open: nothing of it outlives the run, even one that
// is killed. Its name is only ever created new, so no other file is touched.
struct WaitingFile {
    FileHandle writer;
    FileHandle reader;
};

WaitingFile waiting_file_beside(const fs::path& partial) {
    for (int attempt = 0;; ++attempt) {
        fs::path name = partial;
        name += fmt::format(".tarvik-answer-{}-{}", ::getpid(), attempt);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && attempt < 100) continue;
        if (fd < 0) throw FileSystemError(fmt::format("cannot create '{}': {}", name.string(), std::strerror(errno)));
        ::close(fd);
        struct Unlink {
            const fs::path& name;
            ~Unlink() { ::unlink(name.c_str()); }
        } unlink_at_end{name};
        return {FileHandle(name, FileHandle::Mode::Update), FileHandle(name, FileHandle::Mode::Read)};
    }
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
    state_ = State::Locked;
}

// flock works on any descriptor: the file is opened for writing, which a
// resume needs anyway, else for reading (a complete one is only renamed).
void PartialLock::lock_existing(const fs::path& partial) {
    int fd = -1;
    for (const int access : {O_WRONLY, O_RDONLY}) {
        fd = ::open(partial.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 || errno != EACCES) break;
    }
    if (fd < 0 && errno == EACCES) {
        state_ = State::Unopenable;
        return;
    }
    if (fd < 0) throw FileSystemError(fmt::format("cannot open '{}': {}", partial.string(), std::strerror(errno)));
    take(fd, partial);
}

void PartialLock::let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileHandle PartialLock::create(const fs::path& partial) {
    // Created exclusively: a file another run made in the meantime is its own.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) throw in_use(partial);
        throw FileSystemError(fmt::format("cannot create '{}': {}", partial.string(), std::strerror(errno)));
    }
    take(fd, partial);
    return FileHandle::duplicate_of_new(fd, partial);
}

/// One ranged request of the file: the partial file's own (the whole file,
/// the rest of it, or the first segment left), or a later segment resumed
/// from its own file.
struct FileDownload::Segment {
    enum class State {
        Held,        // waits for the first segment's answer
        Ready,       // may go out
        Running,     // its request is under way
        Waiting,     // set back after a failure, until make_ready()
        ReadyAgain,  // set back and its wait is over: goes on after a whole-file answer too (it is the rest of it)
        Done,
        Failed,
        Dropped,     // its bytes come with the rest of the file, by the partial file's own request
    };
    size_t layout_index = 0;  // its place in the layout (segmented)
    fs::path file;            // where its bytes go
    ranged_answer::Asked asked;
    State state = State::Held;
    http::Request request;
    std::string name;  // of its request, for messages (the request itself moves to the client)
    std::unique_ptr<PieceWriter> writer;
    Kind kind = Kind::Range;
    std::optional<int64_t> ends_at;  // where the answer said its body ends
    std::optional<ranged_answer::UndecidedBody> undecided;  // with Kind::Undecided
    FileHandle waiting;  // where an undecided body waits: a file without a name, read back once it is decided
    int64_t furthest = 0;            // the furthest any attempt stood (see set_back)
    std::string validator_before;    // the version named before this attempt's answer

    bool first() const { return asked.continues_partial; }
};

FileDownload::FileDownload(FileDownloadPlan plan, ContentRequest content_request, ProgressCallback progress_callback)
    : plan_(std::move(plan)),
      content_request_(std::move(content_request)),
      progress_callback_(std::move(progress_callback)) {
    if (plan_.md5) check_.emplace(plan_.partial, plan_.size);
    if (plan_.aside.empty()) plan_.aside = fs::path(plan_.output) += ".mismatch";
}

// A partial file left behind, empty or not, names its version as any other.
FileDownload::~FileDownload() {
    make_deferred_files();
    keep_pending_validator();
}

bool FileDownload::begin() {
    // Segments an earlier run left: what continues the partial file is
    // joined onto it, so it is never fetched again.
    std::optional<int64_t> existing;
    if (!plan_.folder_new || !plan_.layout.empty()) existing = download_pieces::existing_partial_length(plan_.partial);
    found_on_disk_ = existing.value_or(0);
    if (existing) {
        has_files_ = true;
        lock_.lock_existing(plan_.partial);
        validator_ = stored_validator(plan_.partial);
    }
    if (!plan_.layout.empty()) {
        const int64_t joined = download_segments::join(plan_.partial, plan_.layout);
        existing = download_pieces::existing_partial_length(plan_.partial);
        if (check_) check_->catch_up_before_resuming(plan_.partial);
        if (joined >= *plan_.size) {
            complete_without_segments();
            return false;
        }
        bool leftovers = false;
        for (const download_segments::Segment& range : plan_.layout) {
            leftovers = leftovers ||
                        (range.first > joined && download_segments::segment_bytes_on_disk(plan_.partial, range) > 0);
        }
        if (download_segments::segmented(plan_.layout, plan_.jobs, leftovers)) {
            plan_segments(joined);
            if (!leftovers && plan_.segment_ramp.count() > 0 && segments_.size() > 1) ramp_.emplace(plan_.segment_ramp);
            return true;
        }
    }
    if (check_ && existing) check_->catch_up_before_resuming(plan_.partial);  // the bytes an earlier run left, read once
    if (existing && plan_.size && *existing >= *plan_.size) {
        complete_without_segments();
        return false;
    }
    plan_whole(existing);
    return true;
}

// One request: the whole file, or the rest from the partial file's length.
void FileDownload::plan_whole(std::optional<int64_t> existing) {
    auto segment = std::make_unique<Segment>();
    segment->file = plan_.partial;
    segment->asked.from = existing.value_or(0);
    segment->asked.ranged = existing.has_value();
    segment->asked.size = plan_.size;
    segment->state = Segment::State::Ready;
    on_disk_ = existing.value_or(0);
    segments_.push_back(std::move(segment));
}

// The partial file goes on to the end of the segment it stops in; each
// later segment resumes from its own file.
void FileDownload::plan_segments(int64_t joined) {
    fetch_ = Fetch::SegmentsHeld;
    on_disk_ = joined;
    for (size_t index = 0; index < plan_.layout.size(); ++index) {
        const download_segments::Segment& range = plan_.layout[index];
        if (range.end <= joined) continue;
        auto segment = std::make_unique<Segment>();
        segment->layout_index = index;
        segment->asked.ranged = true;
        segment->asked.end = range.end;
        segment->asked.size = plan_.size;
        if (segments_.empty()) {
            segment->file = plan_.partial;
            segment->asked.from = joined;
            segment->state = Segment::State::Ready;
        } else {
            const int64_t have = download_segments::segment_bytes_on_disk(plan_.partial, range);
            on_disk_ += have;
            if (range.first + have >= range.end) continue;
            segment->file = download_segments::segment_file(plan_.partial, range);
            segment->asked.from = range.first + have;
            segment->asked.continues_partial = false;
        }
        segments_.push_back(std::move(segment));
    }
}

http::Request FileDownload::segment_request(Segment& segment) {
    http::Headers extra;
    if (segment.asked.ranged) {
        extra.emplace_back("Range", segment.asked.end
                                        ? fmt::format("bytes={}-{}", segment.asked.from, *segment.asked.end - 1)
                                        : fmt::format("bytes={}-", segment.asked.from));
        // Another version of the file answers with the whole of it (200),
        // never with its bytes spliced onto this one's.
        if (!validator_.empty()) extra.emplace_back("If-Range", validator_);
    }
    http::Request request = content_request_(extra);
    request.on_headers = [this, &segment](const http::Response& response) { on_answer(segment, response); };
    request.on_body = [this, &segment](const char* data, size_t size) { on_bytes(segment, data, size); };
    return request;
}

void FileDownload::on_answer(Segment& segment, const http::Response& response) {
    ranged_answer::Verdict verdict = ranged_answer::judge(response, segment.name, segment.asked, segment.file);
    segment.kind = verdict.kind;
    segment.ends_at = verdict.ends_at;
    if (verdict.kind != Kind::Complete && segment.first()) {
        if (std::string named = validator_of(response); !named.empty()) validator_ = std::move(named);
    }
    switch (verdict.kind) {
        case Kind::Complete: reach(Course::Complete); return;
        case Kind::Whole: on_whole_file(segment); return;
        case Kind::Rest:
        case Kind::Undecided:
            // The rest of the file or the whole of it: this one request
            // fetches it, not its segment alone.
            reach(Course::WholeFile);
            segment.asked.end.reset();
            segment.undecided = std::move(verdict.undecided);
            // An undecided body waits apart (its writer comes with its first
            // byte); the rest continues the partial file.
            if (verdict.kind == Kind::Rest) segment.writer = partial_writer(FileHandle::Mode::Append);
            return;
        case Kind::Range: break;
    }
    if (segment.first() && fetch_ == Fetch::SegmentsHeld && segments_.size() > 1 && course_ == Course::Open) {
        if (ramp_) {
            ramp_->start(now());
        } else {
            release_held();
        }
    }
    if (segment.file == plan_.partial) {
        segment.writer = partial_writer(FileHandle::Mode::Append);
        return;
    }
    make_folder_for(segment.file);
    segment.writer =
        std::make_unique<PieceWriter>(FileHandle(segment.file, FileHandle::Mode::Append), progress_callback_);
}

// No ranges: this one request fetches the whole file. Bytes of an earlier
// run are dropped only once a byte of it is in.
void FileDownload::on_whole_file(Segment& segment) {
    reach(Course::WholeFile);
    if (check_) check_->restart();
    const bool nothing_to_lose = segment.asked.from == 0;
    segment.asked.from = 0;
    if (nothing_to_lose) segment.writer = partial_writer(FileHandle::Mode::Create);
}

// The first segment's ranged answer shows ranges are served: the others
// may go now, while it runs.
void FileDownload::release_held() {
    fetch_ = Fetch::Segments;
    for (auto& other : segments_) {
        if (other->state == Segment::State::Held) other->state = Segment::State::Ready;
    }
    if (on_ready_) on_ready_();
}

// The partial file's own writer: its bytes come in file order, so they are
// hashed as they are written.
std::unique_ptr<PieceWriter> FileDownload::partial_writer(FileHandle::Mode mode) {
    // Just created, so empty: written through the descriptor that made it,
    // neither truncated (which would only make the file system flush it at
    // close) nor looked up again.
    const bool created = !lock_.taken();
    const bool one_piece = created && plan_.size && *plan_.size <= static_cast<int64_t>(PIECE_SIZE);
    FileHandle file;
    if (!one_piece) {
        make_folder_for(plan_.partial);
        file = created ? lock_.create(plan_.partial) : FileHandle(plan_.partial, mode);
    }
    std::function<void(const char*, size_t)> on_piece;
    if (check_) {
        // Where its bytes land: the file's end, past what joins appended.
        int64_t at = mode == FileHandle::Mode::Create || created
                         ? 0
                         : download_pieces::existing_partial_length(plan_.partial).value_or(0);
        on_piece = [this, at](const char* data, size_t size) mutable {
            check_->add_at(at, data, size);
            at += static_cast<int64_t>(size);
        };
    }
    if (one_piece) {
        // Made once its answer is in, in one go with its writing (see
        // finishes_in_one_go), or when it must keep what came.
        return std::make_unique<PieceWriter>([this] { return create_partial(); }, progress_callback_,
                                             std::move(on_piece), static_cast<size_t>(*plan_.size));
    }
    auto writer = std::make_unique<PieceWriter>(std::move(file), progress_callback_, std::move(on_piece));
    keep_validator();
    return writer;
}

FileHandle FileDownload::create_partial() {
    make_folder_for(plan_.partial);
    FileHandle file = lock_.create(plan_.partial);
    validator_pending_ = !validator_.empty();
    return file;
}

// A partial file whose making waited for its answer's end is made when the
// answer goes no further, as it would have been at the answer: the next run
// finds it, empty or with what came, as after any other failure.
void FileDownload::make_deferred_files() {
    try {
        if (in_one_go_) in_one_go_->open();
        for (const std::unique_ptr<Segment>& segment : segments_) {
            if (segment->writer) segment->writer->open();
        }
    } catch (...) {
        // What failed the download is reported; this only leaves less behind.
    }
}

// The folder is made once: one that vanished after that was removed under
// the download, with what it held, and making it again would hide that.
void FileDownload::make_folder_for(const fs::path& file) {
    if (has_files_) {
        download_pieces::require_folder_of(file, plan_.output);
    } else {
        download_pieces::create_parent_directories(file);
    }
    has_files_ = true;
}

// Nothing is kept where the file system has no attributes.
void FileDownload::keep_validator() {
    validator_pending_ = false;
    if (!validator_.empty()) {
        ::lsetxattr(plan_.partial.c_str(), VALIDATOR_ATTRIBUTE, validator_.data(), validator_.size(), 0);
    }
}

void FileDownload::keep_pending_validator() {
    if (validator_pending_) keep_validator();
}

// An undecided body waits in a file of its own, and is read as it is
// written: once no reading can take it, it is refused at once.
std::unique_ptr<PieceWriter> FileDownload::waiting_writer(Segment& segment) {
    WaitingFile file = waiting_file_beside(plan_.partial);
    segment.waiting = std::move(file.reader);
    ranged_answer::UndecidedBody& body = *segment.undecided;
    return std::make_unique<PieceWriter>(std::move(file.writer), progress_callback_,
                                         [&body, &segment](const char* data, size_t size) {
                                             if (!body.add(data, size)) throw body.refusal(segment.name);
                                         });
}

// What the undecided body turned out to be once it ended: the whole file
// takes the place of the partial file's bytes, the rest is appended to
// them, anything else is refused and the partial file stays as it was.
void FileDownload::settle_undecided(Segment& segment) {
    if (segment.writer) segment.writer->finish();
    segment.writer.reset();
    ranged_answer::UndecidedBody& body = *segment.undecided;
    const ranged_answer::Reading reading = body.finish();
    if (reading == ranged_answer::Reading::Neither) throw body.refusal(segment.name);
    if (reading == ranged_answer::Reading::Complete) reach(Course::Complete);
    if (reading == ranged_answer::Reading::Whole || reading == ranged_answer::Reading::Rest) {
        const bool whole = reading == ranged_answer::Reading::Whole;
        // Written over only now that the answer is known to be the file.
        FileHandle target(plan_.partial, whole ? FileHandle::Mode::Create : FileHandle::Mode::Update);
        keep_validator();
        target.copy_from(segment.waiting, 0, body.received(), whole ? 0 : segment.asked.from);
        target.close();
        if (check_ && whole) check_->restart();
        if (check_) check_->catch_up(plan_.partial);
    }
    abandon_undecided(segment);
}

// An undecided body that goes no further leaves nothing behind: its file has
// no name, and goes with its last descriptor.
void FileDownload::abandon_undecided(Segment& segment) {
    if (!segment.undecided) return;
    segment.writer.reset();
    segment.waiting = FileHandle();
    segment.undecided.reset();
}

void FileDownload::on_bytes(Segment& segment, const char* data, size_t size) {
    if (course_ == Course::Complete || size == 0) return;
    if (!segment.writer && segment.kind == Kind::Whole) segment.writer = partial_writer(FileHandle::Mode::Create);
    if (!segment.writer && segment.kind == Kind::Undecided) segment.writer = waiting_writer(segment);
    if (!segment.writer) return;
    if (segment.kind == Kind::Range && segment.asked.end &&
        segment.asked.from + segment.writer->added() + static_cast<int64_t>(size) > *segment.asked.end) {
        throw TransportError(fmt::format("{} sent more than the bytes {}-{} asked for{}", segment.name,
                                         segment.asked.from, *segment.asked.end - 1,
                                         ranged_answer::kept_note(segment.file)));
    }
    // More than the one piece it was to hold: its file is made now.
    if (!segment.writer->opened() && segment.writer->added() + static_cast<int64_t>(size) >= static_cast<int64_t>(PIECE_SIZE)) {
        segment.writer->open();
    }
    // More than the one last piece: bytes reach the disk before the end.
    if (validator_pending_ && segment.writer->added() + static_cast<int64_t>(size) >= static_cast<int64_t>(PIECE_SIZE)) {
        keep_validator();
    }
    segment.writer->add(data, size);
    // A segment's last byte is in: its last piece goes to disk and its
    // buffer goes now, not when its end is told (transfers that end
    // together are told one at a time, and the slots they free fill first).
    if (fetch_ != Fetch::OneRequest && segment.kind == Kind::Range && segment.asked.end &&
        segment.asked.from + segment.writer->added() == *segment.asked.end) {
        segment.writer->write_out();
    }
    if (ramp_ && course_ == Course::Open) {
        spread(ramp_->arrived(segment.first(), size, now()));
    }
}

std::chrono::steady_clock::time_point FileDownload::now() const {
    return plan_.clock ? plan_.clock() : std::chrono::steady_clock::now();
}

// What the ramp decided: one more segment, all of them, or none past those
// under way (the rest then comes by the first segment's request).
void FileDownload::spread(download_segments::Ramp::Spread spread) {
    using Spread = download_segments::Ramp::Spread;
    if (spread == Spread::Alone) return;
    if (spread == Spread::Probe && fetch_ == Fetch::SegmentsHeld) {
        fetch_ = Fetch::Segments;
        int released = 0;
        for (auto& other : segments_) {
            if (other->state != Segment::State::Held || released == ramp_->probes()) continue;
            other->state = Segment::State::Ready;
            ++released;
        }
        if (on_ready_) on_ready_();
        return;
    }
    if (spread == Spread::Probe) return;
    ramp_.reset();
    if (spread == Spread::All) {
        release_held();
        return;
    }
    for (auto& other : segments_) {
        if (other->state == Segment::State::Held) other->state = Segment::State::Dropped;
    }
    fetch_ = Fetch::Segments;
    continue_alone();
}

// Once no segment runs and the partial file holds every byte before the
// dropped ones, its own request goes on from its end to the file's.
void FileDownload::continue_alone() {
    Segment& first = *segments_.front();
    const bool dropped = std::any_of(segments_.begin(), segments_.end(), [](const std::unique_ptr<Segment>& segment) {
        return segment->state == Segment::State::Dropped;
    });
    if (!dropped || first.state != Segment::State::Done || course_ != Course::Open) return;
    for (const std::unique_ptr<Segment>& segment : segments_) {
        if (segment->state != Segment::State::Done && segment->state != Segment::State::Dropped) return;
    }
    join_finished();
    joiner_->wait();
    const int64_t joined = download_pieces::existing_partial_length(plan_.partial).value_or(0);
    for (auto& segment : segments_) {
        if (segment->state == Segment::State::Dropped) segment->state = Segment::State::Done;
    }
    fetch_ = Fetch::OneRequest;
    if (joined >= *plan_.size) return;
    first.asked.from = joined;
    first.asked.end.reset();
    first.kind = Kind::Range;
    first.ends_at.reset();
    first.state = Segment::State::Ready;
    if (on_ready_) on_ready_();
}

std::optional<size_t> FileDownload::next_ready() {
    for (size_t index = 0; index < segments_.size(); ++index) {
        Segment& segment = *segments_[index];
        if (!may_go(segment)) continue;
        segment.validator_before = validator_;
        segment.request = segment_request(segment);
        segment.name = http::named(segment.request);
        segment.state = Segment::State::Running;
        return index;
    }
    return std::nullopt;
}

// A ready segment goes while nothing failed and neither a whole-file
// answer nor the end of the file made it needless; one set back goes on
// after a whole-file answer too: it is the rest of that answer.
bool FileDownload::may_go(const Segment& segment) const {
    switch (segment.state) {
        case Segment::State::Ready: return course_ == Course::Open;
        case Segment::State::ReadyAgain: return course_ <= Course::WholeFile;
        default: return false;
    }
}

http::Request& FileDownload::request(size_t index) { return segments_.at(index)->request; }

void FileDownload::ended(size_t index) {
    Segment& segment = *segments_.at(index);
    if (segment.kind == Kind::Undecided) {
        settle_undecided(segment);
        segment.state = Segment::State::Done;
        return;
    }
    if (course_ == Course::Complete || (segment.kind == Kind::Whole && !segment.writer)) {
        // Nothing past the partial file, or an empty whole-file answer that
        // leaves it as it is.
        segment.state = Segment::State::Done;
        return;
    }
    if (!segment.writer) throw TransportError(fmt::format("{} ended without an answer", segment.name));
    if (!segment.writer->opened() && fetch_ == Fetch::OneRequest) {
        const int64_t whole = segment.asked.from + segment.writer->added();
        if (whole == plan_.size && (!segment.ends_at || whole >= *segment.ends_at)) {
            in_one_go_ = std::move(segment.writer);
            segment.state = Segment::State::Done;
            return;
        }
    }
    segment.writer->finish();
    const int64_t reached = segment.asked.from + segment.writer->written();
    if (segment.file == plan_.partial && reached != plan_.size) keep_pending_validator();
    if (segment.ends_at && reached < *segment.ends_at) {
        const std::string shortfall =
            fmt::format("after {} of the {} bytes {}", segment.writer->written(), *segment.ends_at - segment.asked.from,
                        segment.kind == Kind::Range && segment.asked.end ? "asked for" : "it declared");
        throw TransportError(
            fmt::format("{} ended {}{}", segment.name, shortfall, ranged_answer::kept_note(segment.file)),
            TransportError::Stage::Sent, "the body ended " + shortfall);
    }
    segment.writer.reset();
    segment.state = Segment::State::Done;
    // Once a whole-file answer came, its bytes alone are the file's.
    if (check_ && !segment.first() && fetch_ == Fetch::Segments && course_ == Course::Open) {
        const download_segments::Segment& range = plan_.layout[segment.layout_index];
        check_->add_segment(range.first, segment.file, reached - range.first);
    }
    if (ramp_ && course_ == Course::Open) spread(ramp_->ended(segment.first(), now()));
    if (fetch_ == Fetch::Segments) {
        join_finished();
        continue_alone();
    }
}

// Finished segments that continue the partial file join it while the
// others are still coming, so that little is left to copy at the end; the
// copy runs beside the transfers. A segment still being written is never
// touched: the join stops before it. Only once the partial file's own
// segment is done does anything join it, and it goes on only after the
// joins (continue_alone), so nothing else writes the partial file then.
void FileDownload::join_finished() {
    size_t finished = plan_.layout.size();
    for (const std::unique_ptr<Segment>& segment : segments_) {
        if (segment->state != Segment::State::Done) finished = std::min(finished, segment->layout_index);
    }
    if (!joiner_) joiner_.emplace(plan_.partial, plan_.layout);
    joiner_->join_first(finished);
}

void FileDownload::tell_written() {
    const int64_t untold = in_one_go_ ? in_one_go_->take_untold() : 0;
    if (untold > 0 && progress_callback_) progress_callback_(static_cast<size_t>(untold));
}

void FileDownload::failed(size_t index) {
    Segment& segment = *segments_.at(index);
    abandon_undecided(segment);
    make_deferred_files();
    segment.writer.reset();  // whole pieces only stay
    segment.state = Segment::State::Failed;
    reach(Course::Failed);
}

FileDownload::SetBack FileDownload::set_back(size_t index) {
    Segment& segment = *segments_.at(index);
    abandon_undecided(segment);  // nothing of it reached the partial file
    const bool wrote = segment.writer != nullptr;
    if (segment.writer) {
        segment.writer->finish();
        segment.writer.reset();
        if (segment.file == plan_.partial) keep_pending_validator();  // what it wrote waits for the next attempt
    }
    const int64_t was_at = segment.asked.from;
    if (segment.file == plan_.partial) {
        // Where the partial file stands is where its bytes go on, whatever
        // this attempt's answer was.
        const int64_t have = download_pieces::existing_partial_length(plan_.partial).value_or(0);
        if (!wrote) {
            // A whole-file answer that wrote nothing replaced nothing: the
            // file still holds the version named before it.
            validator_ = segment.validator_before;
            if (check_ && segment.kind == Kind::Whole) check_->restart();
        }
        if (check_) check_->catch_up(plan_.partial);
        if (segment.kind == Kind::Whole) segment.asked.end.reset();  // the service sends the whole file, not segments
        segment.asked.ranged = have > 0 || segment.asked.end.has_value();
        segment.asked.from = have;
    } else {
        const download_segments::Segment& range = plan_.layout[segment.layout_index];
        segment.asked.from = range.first + download_segments::segment_bytes_on_disk(plan_.partial, range);
    }
    // Only new ground is progress: a whole-file answer that wrote nothing,
    // or that started the file over and fell short of where it stood, got
    // no further, so answers cut again and again cannot go on for ever.
    const int64_t before = std::max(segment.furthest, was_at);
    segment.furthest = std::max(before, segment.asked.from);
    segment.kind = Kind::Range;
    segment.ends_at.reset();
    segment.state = Segment::State::Waiting;
    return {segment.furthest - before};
}

void FileDownload::make_ready(size_t index) {
    Segment& segment = *segments_.at(index);
    if (segment.state == Segment::State::Waiting) segment.state = Segment::State::ReadyAgain;
}

std::optional<std::string> FileDownload::segment_label(size_t index) const {
    if (fetch_ == Fetch::OneRequest || course_ == Course::WholeFile) return std::nullopt;
    return fmt::format("segment {} of {}", segments_.at(index)->layout_index + 1, plan_.layout.size());
}

bool FileDownload::settled() const {
    return std::none_of(segments_.begin(), segments_.end(), [&](const std::unique_ptr<Segment>& segment) {
        return segment->state == Segment::State::Running || segment->state == Segment::State::Waiting ||
               may_go(*segment) || (segment->state == Segment::State::Held && course_ == Course::Open);
    });
}

void FileDownload::finish(Telling telling) {
    if (finishes_in_one_go()) {
        // The writer and its buffer stay until the download goes: they are
        // freed on the thread that made them.
        one_go_written_ = true;
        if (telling == Telling::Later) in_one_go_->hold_progress();
        in_one_go_->finish();
    }
    // What was written is gone with its folder: nothing to join or rename.
    if (has_files_ && !download_pieces::existing_partial_length(plan_.partial)) {
        download_pieces::removed_during_download(plan_.partial, plan_.output);
    }
    if (course_ == Course::Complete || course_ == Course::WholeFile || fetch_ == Fetch::OneRequest) {
        complete_without_segments();
        return;
    }
    if (joiner_) joiner_->wait();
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
    if (joiner_) joiner_->wait();
    if (!plan_.layout.empty()) download_segments::remove_segment_files(plan_.partial, plan_.layout);
    put_in_place();
}

// With a listed hash, only bytes that match it become the target. Others
// are moved aside, where neither a listed file nor a partial file can take
// them for its own: nothing is lost, and the next run fetches the file
// afresh.
void FileDownload::put_in_place() {
    validator_pending_ = false;  // it leaves the partial file's name now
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
    lock_.let_go();  // here, on the thread that finished it
}

}  // namespace tarvik::api
