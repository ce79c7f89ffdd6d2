// The segment layout of big downloads and the join that turns whatever an
// interrupted run left into a longer partial file, never a wrong one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "tarvik/download/segments.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/download/partial_files.hpp"

namespace fs = std::filesystem;
using tarvik::download_segments::Segment;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr int64_t MiB = 1048576;

TEST(SegmentLayout, DependsOnTheSizeAloneAndCoversEveryByteOnce) {
    struct Case {
        int64_t size;
        size_t count;
        int64_t length;  // of every segment but the last of each cut
        int64_t cut;     // the 32 cuts of the file: every cut boundary is a segment boundary
    };
    const std::vector<Case> cases = {
        {64 * MiB, 0, 0, 0},                     // not above the threshold: one request
        {64 * MiB + 1, 5, 16 * MiB, 16 * MiB},   // the smallest segments, then one byte
        {100'000'000, 6, 16 * MiB, 16 * MiB},
        {1024 * MiB, 32, 32 * MiB, 32 * MiB},
        {1024 * MiB + 1, 32, 33 * MiB, 33 * MiB},  // a cut below two fine segments stays whole
        {2048 * MiB, 64, 32 * MiB, 64 * MiB},      // cuts in fine segments: the hash keeps up
        {4096 * MiB, 128, 32 * MiB, 128 * MiB},
        {50'000'000'000, 128, 373 * MiB, 1491 * MiB},  // at most four segments a cut
        // No step passes int64's end, however large a size is asked about.
        {std::numeric_limits<int64_t>::max(), 128, int64_t(1) << 56, int64_t(1) << 58},
        {std::numeric_limits<int64_t>::max() - 31, 128, int64_t(1) << 56, int64_t(1) << 58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<Segment> segments = tarvik::download_segments::layout(c.size);
        ASSERT_EQ(segments.size(), c.count);
        int64_t next = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].first, next);
            const bool ends_a_cut = segments[i].end == c.size || segments[i].end % c.cut == 0;
            if (!ends_a_cut) {
                EXPECT_EQ(segments[i].end - segments[i].first, c.length);
            }
            EXPECT_LE(segments[i].end - segments[i].first, c.length);
            EXPECT_EQ(segments[i].first % MiB, 0);  // every segment file resumes at a piece boundary
            next = segments[i].end;
        }
        if (c.count > 0) {
            EXPECT_EQ(next, c.size);
        }
        // Segment files of runs that cut the file in 32 equal cuts alone
        // still start segments.
        for (int64_t boundary = c.cut; c.count > 0 && boundary < c.size;
             boundary = c.size - boundary > c.cut ? boundary + c.cut : c.size) {
            EXPECT_TRUE(std::any_of(segments.begin(), segments.end(),
                                    [&](const Segment& s) { return s.first == boundary; }))
                << boundary;
        }
    }
}

TEST(SegmentLayout, SeveralJobsOrSegmentFilesLeftFetchABigFileBySegments) {
    struct Case {
        int64_t size;
        int jobs;
        bool leftovers;
        bool segmented;
    };
    const std::vector<Case> cases = {
        {64 * MiB + 1, 2, false, true},   // several jobs: at once
        {64 * MiB + 1, 1, true, true},    // one job: only to finish what an earlier run left
        {64 * MiB + 1, 1, false, false},  // one job, nothing left: one request
        {64 * MiB, 8, true, false},       // not above the threshold: never
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.jobs << " jobs, leftovers " << c.leftovers);
        EXPECT_EQ(tarvik::download_segments::segmented(tarvik::download_segments::layout(c.size), c.jobs, c.leftovers),
                  c.segmented);
    }
}

// The first segment has no file of its own: it is written straight into the partial file, which
// the join later extends. The others append their first byte in decimal, here 16 * 1048576 =
// 16777216.
TEST(SegmentLayout, SegmentFilesAreNamedByTheirFirstByte) {
    const fs::path partial = "m/w.bin.part";
    EXPECT_EQ(tarvik::download_segments::segment_file(partial, {0, 10}), partial);
    EXPECT_EQ(tarvik::download_segments::segment_file(partial, {16 * MiB, 32 * MiB}), "m/w.bin.part-16777216");
}

// At 100 MiB the segments are 16 MiB long, which makes seven, and the third starts at 33554432.
// That is the suffix of the listed target, so segmenting m/b.bin would write over another
// download's file, and an empty layout is returned. An unknown size gives an empty layout too.
TEST(SegmentLayout, NotUsedWhenASegmentFileNameIsAListedTarget) {
    tarvik::PartialFiles partials;
    partials.add_target("m/a.bin");
    partials.add_target("m/b.bin");
    partials.add_target("m/b.bin.part-33554432");
    partials.seal();
    EXPECT_EQ(partials.segments_for("m/a.bin", 100 * MiB).size(), 7u);
    EXPECT_TRUE(partials.segments_for("m/b.bin", 100 * MiB).empty());
    EXPECT_TRUE(partials.segments_for("m/a.bin", std::nullopt).empty());
}

// Three tiny segments stand for a big file's: the join only reads the layout.
const std::string WHOLE = "abcdefghijklmnopqrstuvwxyz0123";
// Ranges are half-open: end is the first byte of the next segment.
const std::vector<Segment> TINY = {{0, 10}, {10, 20}, {20, 30}};

TEST(SegmentJoin, ContinuesThePartialFileFromWhateverAnInterruptionLeft) {
    struct Case {
        const char* name;
        std::optional<int64_t> partial;       // bytes of the partial file, from the start
        std::map<int64_t, std::string> files;  // segment files by first byte: their content
        int64_t joined;
        std::vector<int64_t> left;  // segment files still there after the join
    };
    // A segment file is used only once the partial file reaches its first byte. With 15 bytes
    // present, the file at 10 skips its first 5 and adds "pqrst", reaching 20, and the next one
    // completes 30. With a gap, 10 + 3 = 13 falls short of 20, so the file at 20 waits for a later
    // run. Bytes beyond a segment's end, the "XX", are not copied.
    const std::vector<Case> cases = {
        {"nothing yet", std::nullopt, {}, 0, {}},
        {"segment files wait for the bytes before them", 4, {{10, "klmnopqrst"}, {20, "uvw"}}, 4, {10, 20}},
        {"finished segments join in order", 10, {{10, "klmnopqrst"}, {20, "uvwxy"}}, 25, {}},
        {"a gap stops the join", 10, {{10, "klm"}, {20, "uvwxyz0123"}}, 13, {20}},
        {"stopped in the middle of a join", 15, {{10, "klmnopqrst"}, {20, "uvwxyz0123"}}, 30, {}},
        {"stopped before a joined file was deleted", 20, {{10, "klmnopqrst"}}, 20, {}},
        {"a partial file already past a segment", 25, {{10, "klmnopqrst"}, {20, "uvw"}}, 25, {}},
        {"a segment file longer than its segment", 10, {{10, "klmnopqrstXX"}}, 20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path partial = dir.path() / "w.bin.part";
        if (c.partial) write_file(partial, WHOLE.substr(0, static_cast<size_t>(*c.partial)));
        for (const auto& [first, content] : c.files) {
            write_file(partial.string() + "-" + std::to_string(first), content);
        }
        EXPECT_EQ(tarvik::download_segments::join(partial, TINY), c.joined);
        // Without a partial file at the start there is nothing to read back, so only the returned
        // length is checked.
        if (c.partial) {
            EXPECT_EQ(read_file(partial), WHOLE.substr(0, static_cast<size_t>(c.joined)));
        }
        std::vector<int64_t> left;
        for (const Segment& segment : TINY) {
            // Offset 0 is skipped because that segment lives in the partial file. The remaining
            // list shows that used-up files are deleted and waiting ones kept.
            if (segment.first != 0 && fs::exists(partial.string() + "-" + std::to_string(segment.first))) {
                left.push_back(segment.first);
            }
        }
        EXPECT_EQ(left, c.left);
    }
}

// What a download still adds to its folder: the bytes not yet on disk, and
// with segments the longest one again, which the join holds twice.
TEST(SegmentRoom, BytesNotYetHeldPlusTheJoinsRoomWhenSegmented) {
    constexpr int64_t SIZE = 80 * MiB;  // five segments of 16 MiB
    struct Case {
        const char* name;
        std::optional<int64_t> partial;
        std::map<int64_t, int64_t> files;  // segment files by first byte: their length
        int jobs;
        int64_t room;
    };
    const Case cases[] = {
        {"nothing yet, one request", std::nullopt, {}, 1, SIZE},
        {"nothing yet, by segments", std::nullopt, {}, 4, SIZE + 16 * MiB},
        {"a partial file, one request", 30 * MiB, {}, 1, 50 * MiB},
        {"segment files left make one job segment too", 10 * MiB, {{32 * MiB, 5 * MiB}}, 1, 65 * MiB + 16 * MiB},
        {"a segment file the partial file covers counts once", 40 * MiB, {{32 * MiB, 16 * MiB}}, 1, 40 * MiB},
        {"everything held", SIZE, {}, 4, 16 * MiB},
        {"a partial file longer than the size", SIZE + MiB, {}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path partial = dir.path() / "w.bin.part";
        // Sparse files: the lengths are what counts.
        if (c.partial) {
            write_file(partial, "");
            fs::resize_file(partial, static_cast<uintmax_t>(*c.partial));
        }
        for (const auto& [first, length] : c.files) {
            const fs::path file = partial.string() + "-" + std::to_string(first);
            write_file(file, "");
            fs::resize_file(file, static_cast<uintmax_t>(length));
        }
        const auto layout = tarvik::download_segments::layout(SIZE);
        EXPECT_EQ(tarvik::download_segments::room_to_finish(partial, layout, SIZE, c.jobs), c.room);
    }
    // A file not above the segment size: its bytes, whatever the jobs.
    TempDir dir;
    EXPECT_EQ(tarvik::download_segments::room_to_finish(dir.path() / "s.part", {}, 5000, 8), 5000);
}

// The link sits where the segment starting at byte 10 is expected, exactly where the 10-byte
// partial file would continue. The join must throw before appending anything, leaving both the
// partial file and the link's target unchanged.
TEST(SegmentJoin, RefusesALinkInPlaceOfASegmentFile) {
    TempDir dir;
    const fs::path partial = dir.path() / "w.bin.part";
    write_file(partial, WHOLE.substr(0, 10));
    write_file(dir.path() / "elsewhere", "secret content");
    fs::create_symlink(dir.path() / "elsewhere", partial.string() + "-10");
    EXPECT_THROW(tarvik::download_segments::join(partial, TINY), tarvik::FileSystemError);
    EXPECT_EQ(read_file(partial), WHOLE.substr(0, 10));
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "secret content");
}

// The joins a download asks for while it runs: in order, each as join()
// does it, and a refusal comes back to the one that waits.
TEST(SegmentJoiner, JoinsTheFinishedSegmentsInOrderAndReportsARefusalToTheOneWaiting) {
    TempDir dir;
    const fs::path partial = dir.path() / "w.bin.part";
    write_file(partial, WHOLE.substr(0, 10));
    write_file(partial.string() + "-10", WHOLE.substr(10, 10));
    write_file(partial.string() + "-20", WHOLE.substr(20, 10));
    {
        tarvik::download_segments::Joiner joiner(partial, TINY);
        joiner.join_first(2);  // the third is still being written
        joiner.wait();
        EXPECT_EQ(read_file(partial), WHOLE.substr(0, 20));
        EXPECT_FALSE(fs::exists(partial.string() + "-10"));
        EXPECT_EQ(read_file(partial.string() + "-20"), WHOLE.substr(20, 10));
        joiner.join_first(3);
        joiner.wait();
        EXPECT_EQ(read_file(partial), WHOLE);
        EXPECT_FALSE(fs::exists(partial.string() + "-20"));
    }
    write_file(partial, WHOLE.substr(0, 10));
    write_file(dir.path() / "elsewhere", "secret content");
    fs::create_symlink(dir.path() / "elsewhere", partial.string() + "-10");
    tarvik::download_segments::Joiner joiner(partial, TINY);
    joiner.join_first(2);
    EXPECT_THROW(joiner.wait(), tarvik::FileSystemError);
    EXPECT_EQ(read_file(partial), WHOLE.substr(0, 10));
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "secret content");
}

// When the other segments start: the first one alone for a ramp (or until
// it ends), then two streams for as long, then all of them only if the two
// went 1.3 times faster.
TEST(SegmentRamp, OtherSegmentsStartOnlyWhereOneStreamIsSlowerThanTwo) {
    using tarvik::download_segments::Ramp;
    using Spread = Ramp::Spread;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        int64_t alone;          // bytes of the first segment alone: 200 ms, or 100 ms when it ends early
        int64_t both;           // bytes of the two streams over as long
        bool first_ends_early;  // the first segment ends within its ramp (two probes follow)
        Spread spread;
    };
    const Case cases[] = {
        {"two streams at twice the rate of one: every segment", 10 * MiB, 20 * MiB, false, Spread::All},
        {"two streams at the rate of one: one stream", 10 * MiB, 10 * MiB, false, Spread::OneStream},
        {"just below the gain: one stream", 10 * MiB, 12 * MiB, false, Spread::OneStream},
        {"just above the gain: every segment", 10 * MiB, 14 * MiB, false, Spread::All},
        {"a first segment that ends early, two probes no faster: one stream", 64 * MiB, 64 * MiB, true,
         Spread::OneStream},
        {"a first segment that ends early, two probes twice as fast: every segment", 64 * MiB, 128 * MiB, true,
         Spread::All},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ramp::Clock::time_point start{};
        Ramp ramp(milliseconds(200));
        ramp.start(start);
        EXPECT_EQ(ramp.arrived(true, static_cast<size_t>(c.alone / 2), start + milliseconds(50)), Spread::Alone);
        Ramp::Clock::time_point probe_start;
        if (c.first_ends_early) {
            EXPECT_EQ(ramp.arrived(true, static_cast<size_t>(c.alone / 2), start + milliseconds(100)), Spread::Alone);
            EXPECT_EQ(ramp.ended(true, start + milliseconds(100)), Spread::Probe);
            EXPECT_EQ(ramp.probes(), 2);
            probe_start = start + milliseconds(100);
        } else {
            EXPECT_EQ(ramp.arrived(true, static_cast<size_t>(c.alone / 2), start + milliseconds(200)), Spread::Probe);
            EXPECT_EQ(ramp.probes(), 1);
            probe_start = start + milliseconds(200);
        }
        const auto probe_for = probe_start - start;
        EXPECT_EQ(ramp.arrived(false, static_cast<size_t>(c.both / 2), probe_start + probe_for / 2), Spread::Probe);
        EXPECT_EQ(ramp.arrived(!c.first_ends_early, static_cast<size_t>(c.both / 2), probe_start + probe_for),
                  c.spread);
        EXPECT_EQ(ramp.arrived(false, 1, probe_start + 2 * probe_for), c.spread);  // decided once
    }
}

}  // namespace
