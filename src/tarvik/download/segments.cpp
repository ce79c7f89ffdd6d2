/*
 * Cuts a large file into segments by its size alone, keeps each later segment in a file beside the
 * partial file, and appends those files back in order. The sizes of the files on disk are the only
 * record of progress: joining and the free space estimate both read them afresh. A small state
 * machine compares the speed of one stream with that of two to settle how many run. Joins can also
 * run on a background thread, which shares two counters, a stop flag and the first failure with
 * its callers under one mutex.
 */
#include "tarvik/download/segments.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tarvik/download/pieces.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::download_segments {
namespace {

namespace fs = std::filesystem;

// A file that is already gone is no error: fs::remove then returns false and leaves `error` clear,
// so callers need not check first.
void remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) throw FileSystemError(fmt::format("cannot delete '{}': {}", path.string(), error.message()));
}

}  // namespace

std::vector<Segment> layout(int64_t size) {
    std::vector<Segment> segments;
    if (size <= SEGMENTED_ABOVE) return segments;
    // Whole MiB, so that every segment file resumes from a piece boundary.
    // Divided before rounded up, so no step passes int64's end whatever the
    // size.
    const auto whole_mib = [](int64_t bytes) { return (bytes / MiB + (bytes % MiB != 0 ? 1 : 0)) * MiB; };
    const int64_t share = size / CUTS + (size % CUTS != 0 ? 1 : 0);
    // For 2500 MiB the share is 78.125 MiB, so a cut is 79 MiB; that gives 2 parts of 39.5 MiB,
    // rounded up to 40, and each full cut becomes segments of 40 and 39 MiB.
    const int64_t cut = std::max(SMALLEST_SEGMENT, whole_mib(share));
    const int64_t parts = std::clamp<int64_t>(cut / FINE_SEGMENT, 1, MOST_PARTS_OF_CUT);
    const int64_t length = whole_mib(cut / parts);
    for (int64_t cut_first = 0; cut_first < size;) {
        // Compares what is left instead of adding first, so the sum cannot pass the file's end or
        // overflow near int64's end.
        const int64_t cut_end = size - cut_first <= cut ? size : cut_first + cut;
        for (int64_t first = cut_first; first < cut_end;) {
            const int64_t end = cut_end - first <= length ? cut_end : first + length;
            segments.push_back({first, end});
            first = end;
        }
        cut_first = cut_end;
    }
    return segments;
}

bool segmented(std::span<const Segment> layout, int jobs, bool leftovers) {
    return layout.size() > 1 && (jobs > 1 || leftovers);
}

void Ramp::start(Clock::time_point now) {
    spread_ = Spread::Alone;
    since_ = now;
    alone_ = 0;
    both_ = 0;
}

namespace {
double per_second(int64_t bytes, Ramp::Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}
}  // namespace

// Freezes the first stream's rate and restarts the clock; the time it ran alone also becomes the
// length of the probe.
void Ramp::probe(Clock::time_point now, int probes) {
    alone_for_ = now - since_;
    alone_rate_ = per_second(alone_, alone_for_);
    probes_ = probes;
    spread_ = Spread::Probe;
    since_ = now;
}

Ramp::Spread Ramp::arrived(bool first, size_t bytes, Clock::time_point now) {
    if (spread_ == Spread::Alone && first) {
        alone_ += static_cast<int64_t>(bytes);
        if (now - since_ >= length_) probe(now, 1);
    } else if (spread_ == Spread::Probe) {
        // Bytes of either stream count here, whatever `first` says, since the two are measured
        // together.
        both_ += static_cast<int64_t>(bytes);
        if (now - since_ >= alone_for_) spread_ = decide(now);
    }
    return spread_;
}

Ramp::Spread Ramp::ended(bool first, Clock::time_point now) {
    if (spread_ == Spread::Alone && first) {
        // The first segment ended before the ramp did, so two others must run to make a pair.
        probe(now, 2);
    } else if (spread_ == Spread::Probe) {
        spread_ = decide(now);
    }
    return spread_;
}

Ramp::Spread Ramp::decide(Clock::time_point now) {
    const double both_rate = per_second(both_, now - since_);
    // Needs some bytes to have arrived: with a lone rate of 0 the second test would hold even for
    // 0. At 10 MB/s alone, the pair must reach 13 MB/s.
    return both_rate > 0 && both_rate >= GAIN * alone_rate_ ? Spread::All : Spread::OneStream;
}

fs::path segment_file(const fs::path& partial, const Segment& segment) {
    if (segment.first == 0) return partial;
    fs::path file = partial;
    file += fmt::format("-{}", segment.first);
    return file;
}

int64_t segment_bytes_on_disk(const fs::path& partial, const Segment& segment) {
    const auto length = download_pieces::existing_partial_length(segment_file(partial, segment));
    return std::min(length.value_or(0), segment.end - segment.first);
}

int64_t join(const fs::path& partial, std::span<const Segment> segments) {
    int64_t joined = download_pieces::existing_partial_length(partial).value_or(0);
    for (const Segment& segment : segments) {
        if (segment.first == 0) continue;
        if (segment.first > joined) break;  // a gap: the rest cannot continue the partial file yet
        const fs::path file = segment_file(partial, segment);
        const auto length = download_pieces::existing_partial_length(file);
        if (!length) continue;
        const int64_t usable = std::min(*length, segment.end - segment.first);
        if (segment.first + usable > joined) {
            FileHandle source(file, FileHandle::Mode::Read);
            FileHandle target(partial, FileHandle::Mode::Update);
            // If a stopped join left the partial file at 20 MiB, the segment from 16 to 32 MiB
            // skips 4 MiB and copies 12 MiB to offset 20 MiB.
            const int64_t skip = joined - segment.first;
            target.copy_from(source, skip, usable - skip, joined);
            // Closed before the segment file is deleted, so an exception up to here leaves the
            // source for the next join.
            target.close();
            joined = segment.first + usable;
        }
        remove_file(file);
    }
    return joined;
}

int64_t room_to_finish(const fs::path& partial, std::span<const Segment> layout, int64_t size, int jobs) {
    const int64_t first = std::min(download_pieces::existing_partial_length(partial).value_or(0), size);
    int64_t held = first;
    bool leftovers = false;
    int64_t longest = 0;
    for (const Segment& segment : layout) {
        longest = std::max(longest, segment.end - segment.first);
        if (segment.first == 0 || segment.first < first) continue;  // the partial file holds it, or will
        const int64_t bytes = segment_bytes_on_disk(partial, segment);
        held += bytes;
        leftovers = leftovers || bytes > 0;
    }
    // For 100 MiB with 16 MiB in the partial file, 10 MiB in the next segment's file and several
    // jobs, this adds 16 MiB to the 74 MiB missing.
    const int64_t join_room = segmented(layout, jobs, leftovers) ? longest : 0;
    return std::max<int64_t>(0, size - held) + join_room;
}

Joiner::Joiner(fs::path partial, std::vector<Segment> layout)
    : partial_(std::move(partial)), layout_(std::move(layout)) {}

Joiner::~Joiner() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Joiner::join_first(size_t count) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // `count` is a running total, not an increment, so a repeated or smaller one asks for
        // nothing new.
        if (count <= asked_) return;
        asked_ = std::min(count, layout_.size());
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void Joiner::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_ >= asked_; });
    // The failure is not cleared, so later calls throw it again.
    if (failure_) std::rethrow_exception(failure_);
}

void Joiner::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || asked_ > done_; });
        if (stopping_) return;
        const size_t count = asked_;
        // Copies run unlocked so that join_first() returns at once; `layout_` and `partial_` do
        // not change after construction, so reading them here needs no lock.
        lock.unlock();
        std::exception_ptr failed;
        try {
            // Starts from the first segment each time; those joined earlier have no file left and
            // are passed over.
            join(partial_, std::span<const Segment>(layout_).first(count));
        } catch (...) {
            failed = std::current_exception();  // rethrown by wait(), on the caller's thread
        }
        lock.lock();
        if (failed && !failure_) failure_ = failed;
        // Advances even after a failure, or wait() would block forever. If `asked_` grew during
        // the copy, the loop goes round again without sleeping.
        done_ = count;
        changed_.notify_all();
    }
}

void remove_segment_files(const fs::path& partial, std::span<const Segment> segments) {
    for (const Segment& segment : segments) {
        if (segment.first != 0) remove_file(segment_file(partial, segment));
    }
}

}  // namespace tarvik::download_segments
