#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/shared/errors.hpp"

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

constexpr size_t MiB = 1048576;
const std::string CONTENT_PATH = api_path("/models/qwen-asr/files/content");

std::string pattern_bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return out;
}

/// How the test service answers a content request.
struct Answer {
    enum class Range { Honour, WholeFile, WrongStart, Unsatisfiable, Refuse404 };
    Range range = Range::Honour;
    /// Close the connection after this many body bytes (announced length kept).
    size_t cut_after = std::string::npos;
};

// cpp-httplib slices bodies by the request's Range on its own; these
// handlers answer ranges themselves, so its parsed ranges are dropped.
void answer_content(const httplib::Request& req, httplib::Response& res, const std::string& content,
                    const Answer& answer) {
    const_cast<httplib::Request&>(req).ranges.clear();
    if (answer.range == Answer::Range::Refuse404) {
        res.status = 404;
        res.set_content("{\"code\":404,\"message\":\"no such file\"}", "application/json");
        return;
    }
    size_t start = 0;
    res.status = 200;
    const std::string range = req.get_header_value("Range");
    if (!range.empty() && answer.range != Answer::Range::WholeFile) {
        start = std::stoull(range.substr(6));
        if (start >= content.size() || answer.range == Answer::Range::Unsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
            return;
        }
        res.status = 206;
        const size_t shown = answer.range == Answer::Range::WrongStart ? 0 : start;
        res.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                            std::to_string(content.size() - 1) + "/" +
                                            std::to_string(content.size()));
    }
    send_body_cut_after(res, content.substr(start), answer.cut_after);
}

class DownloadFile : public ::testing::Test {
protected:
    void serve(const std::string& content, Answer answer = {}) {
        server_.on("GET", CONTENT_PATH, [content, answer](const httplib::Request& req, httplib::Response& res) {
            answer_content(req, res, content, answer);
        });
    }

    ZentrelApi& api() {
        if (!api_) {
            api_ = std::make_unique<ZentrelApi>(server_.base_url(), TEST_API_KEY, std::nullopt, true);
            api_->set_trace_sink([this](const std::string& line) { traces_.push_back(line); });
        }
        return *api_;
    }

    void download(const fs::path& target, std::optional<int64_t> expected = std::nullopt,
                  const std::optional<std::string>& version = std::nullopt) {
        api().download_file("qwen-asr", "/weights/a.bin", target, version, expected,
                            [this](size_t bytes) { pieces_.push_back(bytes); });
    }

    std::string content_url() const { return server_.base_url() + CONTENT_PATH; }

    TestServer server_;
    std::unique_ptr<ZentrelApi> api_;
    std::vector<std::string> traces_;
    std::vector<size_t> pieces_;
    TempDir dir_;
};

}  // namespace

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
    EXPECT_TRUE(requests[0].header_values("Range").empty());
    EXPECT_EQ(requests[0].header_values("apikey"), std::vector<std::string>{TEST_API_KEY});
    EXPECT_EQ(traces_, std::vector<std::string>{"[debug] GET " + content_url()});
}

TEST_F(DownloadFile, EmptyVersionSendsPathAlone) {
    serve("abc");
    download(dir_ / "a.bin", std::nullopt, "");
    EXPECT_EQ(server_.requests().at(0).raw_query(), "path=%2Fweights%2Fa.bin");
}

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

TEST_F(DownloadFile, EmptyPartialFileStillSendsARangeFromZero) {
    serve("hello");
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", "");
    download(target);
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_EQ(server_.requests().at(0).header_values("Range"), std::vector<std::string>{"bytes=0-"});
}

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
    EXPECT_FALSE(fs::exists(dir_ / "new"));

    const fs::path resumed = dir_ / "a.bin";
    write_file(resumed.string() + ".part", "partial");
    try {
        download(resumed);
        FAIL() << "no failure";
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(read_file(resumed.string() + ".part"), "partial");
    EXPECT_FALSE(fs::exists(resumed));
}

TEST_F(DownloadFile, WholeFileAnswerToARangeStartsOver) {
    const std::string content = pattern_bytes(MiB + 10);
    serve(content, Answer{Answer::Range::WholeFile});
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", content.substr(0, 100));
    download(target);
    EXPECT_EQ(read_file(target), content);
}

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

TEST_F(DownloadFile, UnsatisfiableRangeElsewhereFails) {
    const std::string content = pattern_bytes(1000);
    serve(content, Answer{Answer::Range::Unsatisfiable});
    const fs::path target = dir_ / "a.bin";
    write_file(target.string() + ".part", content.substr(0, 10));
    EXPECT_THROW(download(target), tarvik::HttpStatusError);
    EXPECT_EQ(read_file(target.string() + ".part"), content.substr(0, 10));
}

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
    EXPECT_EQ(read_file(dir / "a.bin.part"), "kept");
    EXPECT_FALSE(fs::exists(dir / "a.bin"));
}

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
