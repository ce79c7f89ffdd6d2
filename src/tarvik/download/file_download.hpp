#pragma once
// One file's download, for a caller that sends its requests itself on the
// client (up to the plan's jobs at once): a whole-file request, or the rest
// of a partial file from its length, or - for a big file with several jobs,
// or whose segment files an earlier run left - ranged segments, each resumed
// from its own file (the layout, its files and the choice: segments.hpp).
// Every answer is read by the one rule of ranged_answer.hpp. The partial
// file is renamed onto the target only once every byte is in.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/download/content_check.hpp"
#include "tarvik/download/pieces.hpp"
#include "tarvik/download/segments.hpp"
#include "tarvik/http/message.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::api {

/// Receives the length of each piece just written to a partial file.
using ProgressCallback = std::function<void(size_t bytes)>;
/// Makes the request for the file's content with `extra` headers (a range,
/// the version it continues): the service's API knows how to ask.
using ContentRequest = std::function<http::Request(const http::Headers& extra)>;

/// What is downloaded where.
struct FileDownloadPlan {
    std::string model_name;
    std::string remote_path;            // the file's model path as listed
    std::filesystem::path output;       // the target
    std::filesystem::path partial;      // its partial file
    std::optional<std::string> model_version;
    std::optional<int64_t> size;        // the listed size
    /// The file's segment layout when it may be in segments (see
    /// PartialFiles::segments_for); empty: never.
    std::vector<download_segments::Segment> layout;
    /// How many requests may run at once: with several, a file with a
    /// layout is fetched by its segments at once (download_segments::
    /// segmented); with one, segment files an earlier run left are still
    /// finished, one after the other.
    int jobs = 1;
    /// The listed MD5 (32 lowercase hex digits): the file becomes the
    /// target only when its bytes match it; otherwise they are put `aside`.
    std::optional<std::string> md5;
    std::filesystem::path aside;
    /// With several jobs, how long the first segment runs alone before
    /// another may start beside it (download_segments::Ramp); zero: every
    /// segment starts with the first one's answer.
    std::chrono::milliseconds segment_ramp{0};
    /// What the ramp reads the time from; unset: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock = {};
    /// The partial file's folder was not there after this run began, so no
    /// partial file is either but one another run makes, and making it new
    /// and locked refuses that one: begin() does not look for it. Only for a
    /// file without a layout (segment files are looked for as ever).
    bool folder_new = false;
};

/// An exclusive lock on a partial file for as long as one run writes it.
class PartialLock {
public:
    PartialLock() = default;
    ~PartialLock();
    PartialLock(const PartialLock&) = delete;
    PartialLock& operator=(const PartialLock&) = delete;

    /// Whether the file was found or made here (locked, or one that could
    /// not be opened to lock).
    bool taken() const { return state_ != State::None; }
    /// Locks the partial file there is, opened for writing (else for
    /// reading), or fails (FileSystemError) naming it when another run holds
    /// it. One the user may open neither way stays unlocked: no run of theirs
    /// can write it.
    void lock_existing(const std::filesystem::path& partial);
    /// Creates the partial file, new and locked, or fails as above when
    /// another run created it first; returns a handle that writes it.
    FileHandle create(const std::filesystem::path& partial);
    /// The partial file was renamed into place: nothing is left to guard.
    void let_go();

private:
    enum class State { None, Locked, Unopenable };
    void take(int fd, const std::filesystem::path& partial);
    State state_ = State::None;
    int fd_ = -1;
};

class FileDownload {
public:
    FileDownload(FileDownloadPlan plan, ContentRequest content_request, ProgressCallback progress_callback);
    ~FileDownload();
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    /// Joins what earlier runs left. false when the file is already
    /// complete (it is in place, nothing to send).
    bool begin();
    /// Bytes of the file on disk once begin() has joined them.
    int64_t on_disk() const { return on_disk_; }
    /// The partial file's length as begin() first found it, before it
    /// joined anything (0: none, or none it could use).
    int64_t found_on_disk() const { return found_on_disk_; }
    /// Called when requests become ready while others run (the first
    /// answer showed ranges are served).
    void set_on_ready(std::function<void()> on_ready) { on_ready_ = std::move(on_ready); }

    /// A request that may go out now, or nullopt. Of several segments the
    /// first must answer before any other is offered: only a ranged answer
    /// shows the service serves ranges; to a whole-file answer it alone
    /// fetches the file. `index` names the request in the calls below.
    std::optional<size_t> next_ready();
    http::Request& request(size_t index);
    /// Request `index` ended without a transport failure; throws when its
    /// body fell short (then call failed() or set_back()). Its whole pieces
    /// stay in its file either way.
    void ended(size_t index);
    /// Request `index` failed: what it wrote stays in its file.
    void failed(size_t index);
    /// Request `index` failed in a way another attempt may mend: every byte
    /// it got stays in its file (the last, shorter piece too: nothing is
    /// fetched twice), and it waits until make_ready() to ask for the rest.
    /// Says how many bytes further than any attempt before it the request
    /// now stands (retry::KeepWhatCame).
    struct SetBack {
        int64_t further = 0;
    };
    SetBack set_back(size_t index);
    /// The request set back may go out again (next_ready offers it).
    void make_ready(size_t index);
    /// No request is under way and none will be offered.
    bool settled() const;
    /// "segment 3 of 128" for request `index` of a file fetched by its
    /// segments (its retry lines read apart from the others'); nullopt for
    /// one request of the whole file or its rest.
    std::optional<std::string> segment_label(size_t index) const;
    /// When the progress callback hears of the bytes finish() writes.
    enum class Telling {
        AtOnce,  // as they are written
        Later,   // by tell_written(), on the callback's thread, after finish() (run on another one)
    };
    /// Once every request ended well (never after failed()): joins the
    /// segment files in order and puts the file in place.
    void finish(Telling telling = Telling::AtOnce);
    /// The file's one answer is all in memory and nothing of it is on disk
    /// yet (a file of one piece or less): finish() makes the partial file,
    /// writes it and puts it in place in one go; with Telling::Later it
    /// touches nothing the caller's thread uses meanwhile, so it may run on
    /// another thread.
    bool finishes_in_one_go() const { return in_one_go_ && !one_go_written_; }
    void tell_written();

private:
    struct Segment;
    /// How the file's bytes are asked for.
    enum class Fetch {
        OneRequest,    // the whole file, or the rest of the partial file
        SegmentsHeld,  // the layout's segments; the others wait for the first one's answer
        Segments,      // ranges are served: every segment may go, each joins the partial file once done
    };
    /// What the answers so far leave to ask. It only moves down the list
    /// (reach()): a later answer never reopens what an earlier one closed.
    enum class Course {
        Open,       // requests may go out
        WholeFile,  // a whole-file answer: its request fetches the file; only segments set back go on
        Failed,     // a request failed for good: nothing more goes out
        Complete,   // nothing past the partial file: it is the file, bytes still coming are dropped
    };

    void plan_whole(std::optional<int64_t> existing);
    void plan_segments(int64_t joined);
    http::Request segment_request(Segment& segment);
    void on_answer(Segment& segment, const http::Response& response);
    void on_whole_file(Segment& segment);
    std::unique_ptr<download_pieces::PieceWriter> waiting_writer(Segment& segment);
    void settle_undecided(Segment& segment);
    void abandon_undecided(Segment& segment);
    void keep_validator();
    void keep_pending_validator();
    void release_held();
    void on_bytes(Segment& segment, const char* data, size_t size);
    void complete_without_segments();
    void put_in_place();
    std::unique_ptr<download_pieces::PieceWriter> partial_writer(FileHandle::Mode mode);
    FileHandle create_partial();
    void make_deferred_files();
    void join_finished();
    void spread(download_segments::Ramp::Spread spread);
    void continue_alone();
    std::chrono::steady_clock::time_point now() const;
    bool may_go(const Segment& segment) const;
    void reach(Course course) { course_ = std::max(course_, course); }
    void make_folder_for(const std::filesystem::path& file);

    FileDownloadPlan plan_;
    ContentRequest content_request_;
    ProgressCallback progress_callback_;
    std::vector<std::unique_ptr<Segment>> segments_;  // the first: the partial file's own
    int64_t on_disk_ = 0;
    int64_t found_on_disk_ = 0;
    bool has_files_ = false;  // the partial file or a segment file was found or made
    Fetch fetch_ = Fetch::OneRequest;
    Course course_ = Course::Open;
    std::function<void()> on_ready_;
    std::optional<ContentCheck> check_;  // with a listed hash
    std::optional<download_segments::Joiner> joiner_;  // with segments: joins them as they finish
    std::optional<download_segments::Ramp> ramp_;  // whether the other segments start, while undecided
    PartialLock lock_;
    std::string validator_;              // the version the partial file holds, when the service named it
    // A new partial file that takes the whole file in its one last piece
    // gets the validator only once its bytes may outlive the run: one put in
    // place by the answer that made it is never resumed.
    bool validator_pending_ = false;
    // The writer of an answer that is all in memory, for finish() (see
    // finishes_in_one_go); it keeps the bytes it wrote until they are told.
    std::unique_ptr<download_pieces::PieceWriter> in_one_go_;
    bool one_go_written_ = false;
};

}  // namespace tarvik::api
