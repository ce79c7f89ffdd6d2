#pragma once
// How one big file is fetched as several ranged segments at once, and how
// an interruption at any moment leaves something the next run resumes from.
//
// The layout depends only on the file's size, so every run (whatever its
// number of jobs) cuts the file the same way. The first segment's bytes go
// to the file's usual partial file; segment i > 0 has its own file,
// "<partial>-<first byte>", holding the bytes from that offset on. Joining
// appends each segment file that continues the partial file onto it and
// only then deletes it: a run stopped in the middle of a join leaves the
// partial file at most one segment ahead of a segment file that is still
// there, and the next join copies just the bytes past the partial file's
// end. A segment file whose bytes the partial file already holds is
// deleted. So no state is ambiguous and no finished byte is fetched twice.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tarvik/shared/file_handle.hpp"

namespace tarvik::download_segments {

/// Files larger than this may be fetched in segments (segmented()).
inline constexpr int64_t SEGMENTED_ABOVE = 64 * MiB;
inline constexpr int64_t SMALLEST_SEGMENT = 16 * MiB;
/// The file is first cut into this many equal cuts (whole MiB, at least
/// SMALLEST_SEGMENT each); every cut boundary stays a segment boundary, so
/// segment files that runs before the finer layout left still resume.
inline constexpr int CUTS = 32;
/// A cut of at least 2 * FINE_SEGMENT is split further, into up to
/// MOST_PARTS_OF_CUT equal segments (whole MiB; the last of a cut takes
/// what is left, a few MiB less) of about FINE_SEGMENT or more: the listed hash
/// follows the file in order, and a narrower band of segments under way
/// keeps it fed (bench/RESULTS.md: the hash starved on 128 MiB segments).
inline constexpr int64_t FINE_SEGMENT = 32 * MiB;
inline constexpr int MOST_PARTS_OF_CUT = 4;

struct Segment {
    int64_t first = 0;  // first byte
    int64_t end = 0;    // one past the last byte
};

/// Segments in order, covering [0, size); empty for a file not larger
/// than SEGMENTED_ABOVE.
std::vector<Segment> layout(int64_t size);

/// Whether a file laid out as `layout` (layout() of its size) is fetched by
/// its segments: with several jobs, at once; with one, only to finish
/// segment files an earlier run left (`leftovers`), one after the other.
/// Otherwise one request fetches it (a file not above SEGMENTED_ABOVE
/// always: its layout is empty).
bool segmented(std::span<const Segment> layout, int jobs, bool leftovers);

/// When the other segments of a file fetched in segments start, once the
/// first one's ranged answer came (with several jobs, and no segment files
/// an earlier run left): only when one stream has shown it is slower than
/// the link can go. More streams gain only where one stream cannot fill the
/// link (a long round trip, a per-connection limit); where it can (on a fast
/// link, or when the disk or the hash is what limits), segment files and
/// their join would only cost.
///
/// - The first segment runs alone for the ramp, or until it ends: its rate
///   alone.
/// - Then two streams run (Probe): the first one and one more segment, or,
///   when the first has ended, the next two segments; for as long as the
///   first ran alone (at most the ramp), or until one of them ends.
/// - If the two together went at least GAIN times the rate of the first
///   alone, every segment starts (All); otherwise those under way finish
///   and the rest of the file comes by one request from the partial file's
///   end (OneStream).
///
/// A ramp of zero starts every segment with the first one's answer.
class Ramp {
public:
    using Clock = std::chrono::steady_clock;
    enum class Spread { Alone, Probe, All, OneStream };
    static constexpr double GAIN = 1.3;

    explicit Ramp(Clock::duration length) : length_(length) {}
    /// The first segment's ranged answer came.
    void start(Clock::time_point now);
    /// `bytes` of the first segment (`first`) or of a probe arrived; the
    /// spread they lead to.
    Spread arrived(bool first, size_t bytes, Clock::time_point now);
    /// The first segment (`first`) or a probe ended.
    Spread ended(bool first, Clock::time_point now);
    Spread spread() const { return spread_; }
    /// Segments a probe starts beside the first one: 1 while it runs, 2
    /// once it has ended.
    int probes() const { return probes_; }

private:
    void probe(Clock::time_point now, int probes);
    Spread decide(Clock::time_point now);

    Clock::duration length_;
    Spread spread_ = Spread::Alone;
    Clock::time_point since_;         // of the phase under way
    Clock::duration alone_for_{};     // how long the first ran alone
    int probes_ = 0;
    int64_t alone_ = 0;               // bytes of the first segment alone
    double alone_rate_ = 0;           // its bytes per second
    int64_t both_ = 0;                // bytes of the two streams since the probe started
};

/// Where segment `segment` keeps its bytes (the first one: `partial`).
std::filesystem::path segment_file(const std::filesystem::path& partial, const Segment& segment);

/// Appends onto `partial` every segment file that continues it, in order,
/// deleting each once its bytes are in, and deletes those it already
/// covers. Returns the partial file's length (0 when there is none). Links
/// and non-regular files are refused (FileSystemError).
int64_t join(const std::filesystem::path& partial, std::span<const Segment> segments);

/// Joins the finished segments of one download onto its partial file, in
/// order, on a thread of its own (started with the first join), so that the
/// transfers never wait for a copy. Each join is join() itself: an
/// interruption at any moment leaves what the next run resumes.
class Joiner {
public:
    Joiner(std::filesystem::path partial, std::vector<Segment> layout);
    /// Waits for the join under way, if any; starts no other.
    ~Joiner();
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;

    /// The first `count` segments of the layout are finished: they are
    /// joined soon (returns at once).
    void join_first(size_t count);
    /// Waits until every join asked for is done; rethrows the first failure
    /// of one.
    void wait();

private:
    void run();

    std::filesystem::path partial_;
    std::vector<Segment> layout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t asked_ = 0;
    size_t done_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

/// Bytes of a later segment already in its file, at most its length.
int64_t segment_bytes_on_disk(const std::filesystem::path& partial, const Segment& segment);

/// The most bytes the download of a file of `size` laid out as `layout`
/// (partial_files' segments_for) still adds to its folder: the bytes the
/// partial file and its segment files do not hold yet, and, when it will be
/// fetched by segments (segmented() with `jobs`), the room its join needs on
/// top: the join appends one segment file onto the partial file before it
/// deletes it, so the longest segment is on disk twice for a moment.
int64_t room_to_finish(const std::filesystem::path& partial, std::span<const Segment> layout, int64_t size,
                       int jobs);

/// Deletes every segment file of the layout (not the partial file).
void remove_segment_files(const std::filesystem::path& partial, std::span<const Segment> segments);

}  // namespace tarvik::download_segments
