/*
 * Runs file downloads of the API client against local servers and checks the bytes left on disk,
 * the requests that arrived and what the client reported. The cases turn on the ".part" file
 * beside the target: its size sets the Range of the next request, an accepted answer extends it or
 * starts it over, and a rename makes it the target. The DownloadFile fixture ties one server, one
 * client and one folder together, and a test sets the server's answer before it downloads. The
 * stall cases use a raw server instead, because they depend on pauses between writes. The last
 * group cuts, holds or refuses chosen requests to follow retries and the segments that run
 * together on a TransferLoop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/api/download_transfer.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

using testing_support::api_path;
using testing_support::TEST_API_KEY;
using testing_support::read_file;
using testing_support::send_body_cut_after;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::write_file;
using tarvik::api::ZentrelApi;
namespace fs = std::filesystem;

namespace {

// Also the size of the pieces the client writes and reports, so sizes built from it decide the
// piece lists expected below.
constexpr size_t MiB = 1048576;
// Holds the model name that the downloads ask for; a download of another model would miss the
// handlers registered on this path.
const std::string CONTENT_PATH = api_path("/models/qwen-asr/files/content");

// Makes content whose neighbouring 4 KiB blocks differ: i * 7 repeats every 256 bytes, and i /
// 4096 adds one more per block. Byte 1 is 7, byte 4096 is 1 and byte 4097 is 8. Equal blocks would
// let a shift by one block pass the comparisons.
std::string pattern_bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return out;
}

/// How the test service answers a content request.
struct Answer {
    // Honour slices as asked and gives 416 when the start is at or past the end. WholeFile ignores
    // the header, and WrongStart sends the right bytes under a Content-Range that begins at 0.
    // Unsatisfiable gives 416 to whatever range is asked. These variants differ from Honour only
    // when the request has a Range header; Refuse404 does not look at it.
    enum class Range { Honour, WholeFile, WrongStart, Unsatisfiable, Refuse404 };
    Range range = Range::Honour;
    /// Close the connection after this many body bytes (announced length kept).
    size_t cut_after = std::string::npos;
};

// cpp-httplib slices bodies by the request's Range on its own; these
// handlers answer ranges themselves, so its parsed ranges are dropped.
void answer_content(const httplib::Request& req, httplib::Response& res, const std::string& content,
                    const Answer& answer) {
    // The handler receives the request as const, so emptying the list the library would slice by
    // takes a cast.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (answer.range == Answer::Range::Refuse404) {
        res.status = 404;
        res.set_content("{\"code\":404,\"message\":\"no such file\"}", "application/json");
        return;
    }
    size_t start = 0;
    res.status = 200;
    const std::string range = req.get_header_value("Range");
    // The last byte is inclusive, as in the header. For empty content this wraps to the largest
    // size_t, and last - start + 1 below wraps back to 0, which still gives an empty body.
    size_t last = content.size() - 1;
    if (!range.empty() && answer.range != Answer::Range::WholeFile) {
        // Skips the six characters of "bytes="; stoull then stops at the dash, so
        // "bytes=1048576-2097151" gives 1048576.
        start = std::stoull(range.substr(6));
        if (start >= content.size() || answer.range == Answer::Range::Unsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
            return;
        }
        // "bytes=a-b" (a segment) or "bytes=a-" (the rest).
        if (const size_t dash = range.find('-'); dash + 1 < range.size()) last = std::stoull(range.substr(dash + 1));
        res.status = 206;
        // Only the announced start is false here; the body below is still cut from the true start.
        const size_t shown = answer.range == Answer::Range::WrongStart ? 0 : start;
        res.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" + std::to_string(last) + "/" +
                                            std::to_string(content.size()));
    }
    // Both ends count, so 100-199 sends 100 bytes. Without a cut, cut_after is npos.
    send_body_cut_after(res, content.substr(start, last - start + 1), answer.cut_after);
}

// Owns everything one test touches. The client is declared after the server and so is destroyed
// before it, and the folder with its files goes with the fixture.
class DownloadFile : public ::testing::Test {
protected:
    // The handler keeps its own copies of content and answer, so a test may pass temporaries.
    void serve(const std::string& content, Answer answer = {}) {
        server_.on("GET", CONTENT_PATH, [content, answer](const httplib::Request& req, httplib::Response& res) {
            answer_content(req, res, content, answer);
        });
    }

    // Makes the client on first use, with tracing on, and hands out the same one afterwards.
    // Retries or jobs set through it therefore hold for the later download() calls of the same
    // test.
    ZentrelApi& api() {
        if (!api_) {
            api_ = std::make_unique<ZentrelApi>(server_.base_url(), TEST_API_KEY, std::nullopt, true);
            api_->set_trace_sink([this](const std::string& line) { traces_.push_back(line); });
        }
        return *api_;
    }

    // The optional arguments stand in another order than in download_file: the expected size comes
    // first here and the version second. Without an expected size the client cannot tell from the
    // partial file alone that a download is complete.
    void download(const fs::path& target, std::optional<int64_t> expected = std::nullopt,
                  const std::optional<std::string>& version = std::nullopt) {
        api().download_file("qwen-asr", "/weights/a.bin", target, version, expected,
                            [this](size_t bytes) { pieces_.push_back(bytes); });
    }

    // Without the query, which is how the trace line shows the request.
    std::string content_url() const { return server_.base_url() + CONTENT_PATH; }

    TestServer server_;
    std::unique_ptr<ZentrelApi> api_;
    std::vector<std::string> traces_;
    // One entry per reported piece, added up over all downloads of a test. Bytes that were already
    // in a partial file are not reported.
    std::vector<size_t> pieces_;
    TempDir dir_;
};

}  // namespace

// Two and a half MiB give two full pieces and a half one. The folders above the target do not
// exist beforehand, so the download has to make them.
TEST_F(DownloadFile, FreshDownloadWritesWholePiecesThenRenames) {
    const std::string content = pattern_bytes(2 * MiB + MiB / 2);
    serve(content);
    const fs::path target = dir_ / "out/qwen-asr/weights/a.bin";
    download(target, std::nullopt, "v1");

    EXPECT_EQ(read_file(target), content);
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    EXPECT_EQ(pieces_, (std::vector<size_t>{MiB, MiB, MiB / 2}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw_query(), "path=%2Fweights%2Fa.bin&modelVersion=v1");
    // No partial file existed, so the whole file is asked for without a Range, not with
    // "bytes=0-".
    EXPECT_TRUE(requests[0].header_values("Range").empty());
    EXPECT_EQ(requests[0].header_values("apikey"), std::vector<std::string>{TEST_API_KEY});
    EXPECT_EQ(traces_, std::vector<std::string>{"[debug] GET " + content_url()});
}

// An empty version counts as none: the query has no modelVersion member at all, rather than an
// empty one.
TEST_F(DownloadFile, EmptyVersionSendsPathAlone) {
    serve("abc");
    download(dir_ / "a.bin", std::nullopt, "");
    EXPECT_EQ(server_.requests().at(0).raw_query(), "path=%2Fweights%2Fa.bin");
}

// The partial file holds 1 MiB + 3 of 3 MiB + 5 bytes, so 2 MiB + 2 are missing. They are reported
// as two whole pieces and one of 2 bytes: pieces count from the resume point, not from MiB borders
// of the file.
TEST_F(DownloadFile, ResumesFromThePartialFileWithARange) {
    const std::string content = pattern_bytes(3 * MiB + 5);
    serve(content);
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", content.substr(0, MiB + 3));
    download(target, static_cast<int64_t>(content.size()));

    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(server_.requests().at(0).header_values("Range"),
              std::vector<std::string>{"bytes=" + std::to_string(MiB + 3) + "-"});
    EXPECT_EQ(pieces_, (std::vector<size_t>{MiB, MiB, 2}));
}

// It is the presence of the partial file that brings the Range header, not its size; an empty one
// asks from byte 0 and takes the 206 answer.
TEST_F(DownloadFile, EmptyPartialFileStillSendsARangeFromZero) {
    serve("hello");
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", "");
    download(target);
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_EQ(server_.requests().at(0).header_values("Range"), std::vector<std::string>{"bytes=0-"});
}

// With 5 bytes expected, partial files of 5 and of 7 bytes both count as complete and are just
// renamed. The size in the file name keeps the two rounds apart.
TEST_F(DownloadFile, LongEnoughPartialFileCompletesWithoutARequest) {
    serve("unused");
    for (const std::string partial : {"12345", "1234567"}) {
        const fs::path target = dir_ / ("f" + std::to_string(partial.size()));
        write_file(target.string() + ".part", partial);
        download(target, 5);
        EXPECT_EQ(read_file(target), partial);  // a longer file keeps its extra bytes
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(traces_.empty());
    EXPECT_TRUE(pieces_.empty());
}

TEST_F(DownloadFile, RefusedAnswerChangesNothingOnDisk) {
    serve("x", Answer{Answer::Range::Refuse404});
    const fs::path fresh = dir_ / "new/dir/a.bin";
    EXPECT_THROW(download(fresh), tarvik::HttpStatusError);
    // Not even the outermost folder appears, so folders are made only once the answer is accepted.
    EXPECT_FALSE(fs::exists(dir_ / "new"));

    const fs::path resumed = dir_ / "a.bin";
    write_file(resumed.string() + ".part", "partial");
    try {
        download(resumed);
        FAIL() << "no failure";
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    // The body of the 404 must not be appended to the partial file, which a later run resumes
    // from.
    EXPECT_EQ(read_file(resumed.string() + ".part"), "partial");
    EXPECT_FALSE(fs::exists(resumed));
}

// The partial file holds the first 100 bytes, and a 200 answer sends the file from byte 0.
// Appending it would repeat those bytes, so the partial file has to be emptied first.
TEST_F(DownloadFile, WholeFileAnswerToARangeStartsOver) {
    const std::string content = pattern_bytes(MiB + 10);
    serve(content, Answer{Answer::Range::WholeFile});
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", content.substr(0, 100));
    download(target);
    EXPECT_EQ(read_file(target), content);
}

// The client asks from byte 100 and is told "bytes 0-999/1000". It must compare the announced
// start with its own before it writes, or the bytes would land at an offset the service did not
// name.
TEST_F(DownloadFile, RangeFromAnotherOffsetFailsAndKeepsThePartialFile) {
    const std::string content = pattern_bytes(1000);
    serve(content, Answer{Answer::Range::WrongStart});
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", content.substr(0, 100));
    EXPECT_THROW(download(target), tarvik::TransportError);
    EXPECT_EQ(read_file(target.string() + ".part"), content.substr(0, 100));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadFile, UnsatisfiableRangeAtTheEndCompletesByRename) {
    const std::string content = pattern_bytes(1000);
    serve(content);
    const fs::path target = dir_ / "sub/a.bin";
    fs::create_directories(dir_ / "sub");
    write_file(target.string() + ".part", content);
    download(target);  // no expected size: a ranged request from the end
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(server_.requests().size(), 1u);
}

// The 416 names a total of 1000 while the partial file has 10 bytes, so it proves nothing and
// remains a failure.
TEST_F(DownloadFile, UnsatisfiableRangeElsewhereFails) {
    const std::string content = pattern_bytes(1000);
    serve(content, Answer{Answer::Range::Unsatisfiable});
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", content.substr(0, 10));
    EXPECT_THROW(download(target), tarvik::HttpStatusError);
    EXPECT_EQ(read_file(target.string() + ".part"), content.substr(0, 10));
}

// The connection closes after 2.5 MiB. No retries are set and no size is given, and the unfinished
// third piece is dropped: 2 MiB stay in the partial file. The old target survives because only the
// final rename replaces it.
TEST_F(DownloadFile, CutBodyKeepsWholePiecesAndTheOldTarget) {
    const std::string content = pattern_bytes(3 * MiB);
    serve(content, Answer{Answer::Range::Honour, 2 * MiB + MiB / 2});
    const fs::path target = dir_ / "a.bin";
    write_file(target, "old target");
    EXPECT_THROW(download(target), tarvik::TransportError);
    EXPECT_EQ(read_file(target.string() + ".part"), content.substr(0, 2 * MiB));
    EXPECT_EQ(read_file(target), "old target");
    EXPECT_EQ(pieces_, (std::vector<size_t>{MiB, MiB}));
}

// A file cannot be renamed over a directory, so the failure comes after the transfer, when all
// bytes are already in the partial file.
TEST_F(DownloadFile, TargetThatIsADirectoryFailsAndKeepsTheBytes) {
    serve("data");
    const fs::path target = dir_ / "a.bin";
    fs::create_directories(target / "inside");
    EXPECT_THROW(download(target), tarvik::FileSystemError);
    EXPECT_EQ(read_file(target.string() + ".part"), "data");
}

namespace {

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;

// A stall limit the tests can outlast: a second instead of minutes.
const tarvik::http::Patience ONE_SECOND_STALL{.transfer_stall = std::chrono::seconds(1)};

TEST(DownloadStall, TransferThatMovesNothingFailsAndKeepsItsPartialFile) {
    TempDir dir;
    write_file(dir / "a.bin.part", "kept");
    // Headers and a few bytes, then silence far longer than the limit.
    RawServer server(0, [](const RawRequest&) {
        // Resumes after the 4 bytes of "kept": 1000 bytes are announced, 2 are sent, and the next
        // write comes 2500 ms later, past the limit of one second.
        return RawReply{{raw_answer("206 Partial Content", {"Content-Range: bytes 4-1003/1004"}, "xy", 1000),
                         "never sent in time"},
                        2500};
    });
    ZentrelApi api(server.base_url(), TEST_API_KEY, std::nullopt, false, ONE_SECOND_STALL);
    try {
        api.download_file("qwen-asr", "/a.bin", dir / "a.bin");
        FAIL() << "a stalled transfer passed";
    } catch (const tarvik::TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("stalled"), std::string::npos) << e.what();
    }
    // The two bytes that did arrive are less than a piece and are not added.
    EXPECT_EQ(read_file(dir / "a.bin.part"), "kept");
    EXPECT_FALSE(fs::exists(dir / "a.bin"));
}

// Eight bytes at 250 ms each take about two seconds, twice the limit, yet no gap comes near it.
// The limit measures silence, not the length of the transfer.
TEST(DownloadStall, SlowTransferThatKeepsMovingIsNeverCut) {
    TempDir dir;
    const std::string body(8, 's');
    RawServer server(0, [&body](const RawRequest&) {
        // One byte every 250 ms: slower than nothing, for longer than the limit.
        RawReply reply{{raw_answer("200 OK", {}, "", body.size())}, 250};
        for (const char c : body) reply.writes.emplace_back(1, c);
        return reply;
    });
    ZentrelApi api(server.base_url(), TEST_API_KEY, std::nullopt, false, ONE_SECOND_STALL);
    api.download_file("qwen-asr", "/a.bin", dir / "a.bin");
    EXPECT_EQ(read_file(dir / "a.bin"), body);
}

}  // namespace

// The paths the download command takes, retries and segments included.
namespace {

// Answers as `answer_content` does, but the first request whose range
// starts at `cut_from` is cut after `cut_after` bytes of its body.
class FlakyContent {
public:
    // The handler holds a pointer to this object, so the object must stay in place for as long as
    // requests may arrive.
    FlakyContent(TestServer& server, std::string content, size_t cut_from, size_t cut_after)
        : content_(std::move(content)), cut_from_(cut_from), cut_after_(cut_after) {
        server.on("GET", CONTENT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            const std::string range = req.get_header_value("Range");
            const size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
            Answer answer;
            // The offset is tested first, so a request for another range does not use up the one
            // cut. The atomic exchange lets a single request take it even when several are
            // answered at once.
            if (from == cut_from_ && !cut_.exchange(true)) answer.cut_after = cut_after_;
            answer_content(req, res, content_, answer);
        });
    }

private:
    std::string content_;
    size_t cut_from_;
    size_t cut_after_;
    std::atomic<bool> cut_ = false;
};

tarvik::api::FileDownloadPlan plan_for(const fs::path& target, const std::string& content,
                                       std::vector<tarvik::download_segments::Segment> layout) {
    // Filled by position, so it depends on the field order of FileDownloadPlan. Adding ".part"
    // with += extends the file name ("a.bin.part"), where /= would make a folder level.
    return {"qwen-asr",
            "/weights/a.bin",
            target,
            fs::path(target) += ".part",
            std::nullopt,
            static_cast<int64_t>(content.size()),
            std::move(layout),
            3,  // jobs: several, so the file goes in segments
            std::nullopt,
            {}};
}

// What a download on a loop told its command.
struct Told {
    std::vector<std::string> notices;
    int failed = 0;
    int settled = 0;
    // Null when the download settled without a failure.
    std::exception_ptr settled_with;

    // The callbacks write into this object, so it has to outlive the download they are given to.
    tarvik::api::DownloadEvents events() {
        return {[this](const std::string& notice) { notices.push_back(notice); },
                [this](std::exception_ptr) { ++failed; },
                [this](std::exception_ptr failure) {
                    ++settled;
                    settled_with = failure;
                }};
    }
};

// The end is exclusive: the second segment is requested as bytes 1048576-2097151. The last one
// ends at 3 MiB + 5, so the content must have exactly that length.
const std::vector<tarvik::download_segments::Segment> THREE_SEGMENTS = {
    {0, static_cast<int64_t>(MiB)}, {static_cast<int64_t>(MiB), static_cast<int64_t>(2 * MiB)},
    {static_cast<int64_t>(2 * MiB), static_cast<int64_t>(3 * MiB + 5)}};

// One file in THREE_SEGMENTS as transfers of a loop on the API's client,
// run to its end.
void download_in_segments(ZentrelApi& api, const fs::path& target, const std::string& content, Told& told) {
    // The loop is declared before the download, so the download is destroyed first. begin() comes
    // before the run, which then draws the transfers one by one from start_next(). A failed
    // segment makes run() throw.
    tarvik::TransferLoop loop(api.client());
    const auto download = api.download_file(loop, plan_for(target, content, THREE_SEGMENTS), nullptr, told.events());
    ASSERT_TRUE(download->begin());
    loop.run([&] { return download->start_next(); });
}

}  // namespace

TEST_F(DownloadFile, ABodyCutShortGoesOnFromEveryByteItGot) {
    const std::string content = pattern_bytes(3 * MiB);
    // That is byte 2621447. Unlike the cut without retries above, the next attempt starts there
    // and not at the last whole piece.
    const size_t cut = 2 * MiB + MiB / 2 + 7;  // inside a piece: the short piece is kept too
    FlakyContent flaky(server_, content, 0, cut);
    api().set_retries(2);
    std::vector<std::string> notices;
    api().set_retry_sink([&](const std::string& subject, const std::string& notice) {
        notices.push_back(subject + ": " + notice);
    });
    const fs::path target = dir_ / "a.bin";
    download(target, static_cast<int64_t>(content.size()));
    EXPECT_EQ(read_file(target), content);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header_values("Range"), std::vector<std::string>{"bytes=" + std::to_string(cut) + "-"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("/weights/a.bin: retry 1/2 in 0 s: ", 0), 0u) << notices[0];
    EXPECT_EQ(traces_.size(), 2u);  // one trace line per sending
}

// Two retries make three sendings. "Retry-After: 0" keeps the test from waiting between them.
TEST_F(DownloadFile, ABusyServiceIsAskedAgainAndTheLastFailureCountsTheAttempts) {
    server_.on("GET", CONTENT_PATH, [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_header("Retry-After", "0");
    });
    api().set_retries(2);
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", "partial");
    try {
        download(target);
        FAIL() << "no failure";
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_NE(std::string(e.what()).find("(尝试 3 次 / after 3 attempts)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(read_file(target.string() + ".part"), "partial");
}

// The later segments are held by the service until both are in: they only
// get through when they run at once.
TEST_F(DownloadFile, SegmentsOfOneFileRunTogetherOnTheCommandsLoop) {
    const std::string content = pattern_bytes(3 * MiB + 5);
    std::mutex mutex;
    std::condition_variable arrived;
    int later_segments = 0;
    server_.on("GET", CONTENT_PATH, [&](const httplib::Request& req, httplib::Response& res) {
        // Only the first segment starts at 0, so it is answered at once and takes no part in the
        // count.
        if (req.get_header_value("Range").rfind("bytes=0-", 0) != 0) {
            std::unique_lock lock(mutex);
            ++later_segments;
            arrived.notify_all();
            // Waiting gives up the mutex, so the other segment's handler can get in and raise the
            // count. The time limit turns segments sent one after the other into a failed check
            // instead of a hang.
            EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return later_segments == 2; }))
                << "the segments did not run together";
        }
        answer_content(req, res, content, {});
    });
    api().set_jobs(3);
    Told told;
    const fs::path target = dir_ / "a.bin";
    download_in_segments(api(), target, content, told);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(told.settled, 1);
    EXPECT_FALSE(told.settled_with);
    EXPECT_EQ(told.failed, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);  // no segment files
}

// The second segment is cut after 349525 bytes, a third of a MiB rounded down. Its retry asks for
// 1398101-2097151: its own offset plus what it got, with its end unchanged. Three segments and one
// retry make four requests.
TEST_F(DownloadFile, ASegmentCutShortGoesOnFromItsOwnBytes) {
    const std::string content = pattern_bytes(3 * MiB + 5);
    FlakyContent flaky(server_, content, MiB, MiB / 3);
    api().set_jobs(2);
    api().set_retries(1);
    Told told;
    const fs::path target = dir_ / "a.bin";
    download_in_segments(api(), target, content, told);
    EXPECT_EQ(read_file(target), content);
    std::vector<std::string> ranges;
    // at(0) throws when a request has no Range, so this also checks that each request named one.
    for (const auto& request : server_.requests()) ranges.push_back(request.header_values("Range").at(0));
    EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                        "bytes=" + std::to_string(MiB + MiB / 3) + "-" + std::to_string(2 * MiB - 1)),
              ranges.end());
    EXPECT_EQ(ranges.size(), 4u);
    ASSERT_EQ(told.notices.size(), 1u);
    // Named by its segment: two segments of one file retried at once read apart.
    EXPECT_EQ(told.notices[0].rfind("segment 2 of 3: retry 1/1 in 0 s: ", 0), 0u) << told.notices[0];
    EXPECT_EQ(told.settled, 1);
}

TEST_F(DownloadFile, ASegmentRefusedFailsTheRunOnceTheOthersHaveEnded) {
    const std::string content = pattern_bytes(3 * MiB + 5);
    server_.on("GET", CONTENT_PATH, [&](const httplib::Request& req, httplib::Response& res) {
        // The dash belongs to the prefix, so only a start of exactly 1 MiB matches.
        const bool second = req.get_header_value("Range").rfind("bytes=" + std::to_string(MiB) + "-", 0) == 0;
        answer_content(req, res, content, second ? Answer{Answer::Range::Refuse404} : Answer{});
    });
    api().set_jobs(3);
    api().set_retries(3);
    Told told;
    const fs::path target = dir_ / "a.bin";
    EXPECT_THROW(download_in_segments(api(), target, content, told), tarvik::HttpStatusError);
    // One segment was refused and the file settled once, however many segments it had.
    EXPECT_EQ(told.failed, 1);
    EXPECT_EQ(told.settled, 1);
    EXPECT_TRUE(told.notices.empty());  // a refusal is final
    EXPECT_FALSE(fs::exists(target));
    // The partial file ends where the refused segment would begin. The third segment's bytes do
    // not follow, since they would leave a hole that a resume by file size could not see.
    EXPECT_EQ(read_file(target.string() + ".part"), content.substr(0, MiB));  // kept for a rerun
}
