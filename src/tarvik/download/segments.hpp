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

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "tarvik/shared/file_handle.hpp"

namespace tarvik::download_segments {

/// Files larger than this may be fetched in segments (segmented()).
inline constexpr int64_t SEGMENTED_ABOVE = 64 * MiB;
inline constexpr int64_t SMALLEST_SEGMENT = 16 * MiB;
inline constexpr int MOST_SEGMENTS = 32;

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

/// Where segment `segment` keeps its bytes (the first one: `partial`).
std::filesystem::path segment_file(const std::filesystem::path& partial, const Segment& segment);

/// Appends onto `partial` every segment file that continues it, in order,
/// deleting each once its bytes are in, and deletes those it already
/// covers. Returns the partial file's length (0 when there is none). Links
/// and non-regular files are refused (FileSystemError).
int64_t join(const std::filesystem::path& partial, std::span<const Segment> segments);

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
