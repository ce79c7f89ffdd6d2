// Ctrl-C (SIGINT) and SIGTERM stop a command cleanly: it leaves as any
// failure does, with "Error: Interrupted: ..." and status 130 or 143, what
// it wrote so far kept for a rerun and the hint to rerun where a cut
// connection gives it. The test signals the running binary once the local
// server or the file system shows it is where the case needs it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "support/text_checks.hpp"

using namespace testing_support;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MiB = 1048576;
const std::string LIST_PATH = api_path("/models/m/files");
const std::string CONTENT_PATH = api_path("/models/m/files/content");
const std::string SESSIONS = api_path("/upload-sessions");
const std::string PARTS = api_path(R"(/upload-sessions/[^/]+/files/[^/]+/parts/[^/]+)");
const std::string COMPLETE = api_path(R"(/upload-sessions/[^/]+/complete)");
const std::string RESUME_HINT =
    "提示 / Hint: 再次运行同一命令即可从中断处继续 / run the same command again to resume where it stopped.";
// Far more than can be hashed before a run's time-out: a stop that is not
// honoured shows as a run killed at its time-out.
constexpr uintmax_t SPARSE_SIZE = 256ull * 1024 * MiB;
constexpr int RUN_TIME_OUT = 60;

std::string interrupted_line(int signal) {
    return std::string("Error: Interrupted: 已中断 / stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
}

std::string bytes_of(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + i / 4099) & 0xFF);
    return out;
}

void make_sparse(const fs::path& file, uintmax_t size) {
    fs::create_directories(file.parent_path());
    write_file(file, "");
    fs::resize_file(file, size);
}

class StopOnSignal : public ::testing::Test {
protected:
    StopOnSignal() : lock_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    RunOptions options(const std::string& jobs = "1") const {
        RunOptions o;
        o.home = home_.path();
        o.cwd = work_.path();
        o.env["TARVIK_JOBS"] = jobs;
        // A stop is final, even for a command that would try a failed
        // request again.
        o.env["TARVIK_RETRIES"] = "3";
        // Room for the sparse giants these tests list, on any disk.
        o.env["TARVIK_TEST_FREE_SPACE"] = std::to_string(1ull << 62);
        o.timeout_seconds = RUN_TIME_OUT;
        return o;
    }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
};

// Every content answer sends the first 2 MiB and a bit of what was asked,
// then nothing more; once the files under way hold their 2 whole MiB the
// test sends the signal.
TEST_F(StopOnSignal, ADownloadUnderWayKeepsItsWholePiecesAndSaysHowToResume) {
    const struct {
        const char* name;
        int signal;
        int status;
        std::string jobs;
        size_t size;
        std::vector<size_t> under_way;  // where the files written begin: the partial file, segment files
    } cases[] = {
        {"one request, Ctrl-C", SIGINT, 130, "1", 3 * MiB + 11, {0}},
        {"one request, SIGTERM", SIGTERM, 143, "1", 3 * MiB + 11, {0}},
        {"segments at once, Ctrl-C", SIGINT, 130, "2", 65 * MiB, {0, 16 * MiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_ / "out");
        const std::string bytes = bytes_of(c.size);
        const Json listing = Json::array({{{"filePath", "/a.bin"}, {"fileSize", bytes.size()}}});
        std::atomic<size_t> answers_written = 0;
        RawServer server(LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
            const std::string range = request.header("Range");
            size_t first = 0;
            size_t last = bytes.size() - 1;
            std::string head = raw_answer("200 OK", {}, "", bytes.size());
            if (!range.empty()) {
                first = std::stoull(range.substr(6));
                if (range.back() != '-') last = std::stoull(range.substr(range.find('-') + 1));
                head = raw_answer("206 Partial Content",
                                  {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(bytes.size())},
                                  "", last - first + 1);
            }
            RawReply reply{{head + bytes.substr(first, 2 * MiB + 100)}};
            reply.written = [&] { ++answers_written; };
            return reply;
        });
        const fs::path partial = work_ / "out" / "m" / "a.bin.part";
        const auto file_of = [&](size_t first) {
            return first == 0 ? partial : fs::path(partial.string() + "-" + std::to_string(first));
        };
        StartedBinary run({"models", "download", "m", "-o", "out", "--debug", "local"}, options(c.jobs));
        const bool under_way = run.wait_until([&] {
            if (answers_written < c.under_way.size()) return false;
            for (const size_t first : c.under_way) {
                std::error_code missing;
                if (fs::file_size(file_of(first), missing) != 2 * MiB || missing) return false;
            }
            return true;
        });
        if (under_way) run.send_signal(c.signal);
        const RunResult result = run.finish();
        ASSERT_TRUE(under_way) << result.err;

        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, interrupted_line(c.signal) + "\n" + RESUME_HINT + "\n");
        // Whole pieces only, each where it belongs: the 100 bytes past them
        // are not kept, and nothing was joined, renamed or deleted.
        for (const size_t first : c.under_way) {
            EXPECT_TRUE(read_file(file_of(first)) == bytes.substr(first, 2 * MiB)) << file_of(first);
        }
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work_ / "out" / "m")) ++files;
        EXPECT_EQ(files, c.under_way.size());
        EXPECT_FALSE(fs::exists(work_ / "out" / "m" / "a.bin"));
        size_t content_requests = 0;
        for (const RawRequest& request : server.requests()) content_requests += request.path() == CONTENT_PATH ? 1 : 0;
        EXPECT_EQ(content_requests, c.under_way.size()) << "a request went again after the stop";
    }
}

// A part is in flight: the service has its body and holds its answer back
// until the run has ended.
TEST_F(StopOnSignal, AnUploadWithAPartInFlightStopsWithoutCompletingTheSession) {
    write_file(work_ / "a.bin", bytes_of(2 * MiB));
    const struct {
        const char* name;
        std::string uploaded_parts;
        bool hint;
    } cases[] = {
        {"the service holds a part from before", "[1]", true},
        {"the service holds no part", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> arrived;
        std::future<void> part_arrived = arrived.get_future();
        std::once_flag once;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        TestServer server(LOCAL_PORT);
        server.on_json("POST", SESSIONS,
                       R"({"code":0,"data":{"sessionId":"S","files":[{"action":"upload","path":"/a.bin","fileId":"F",)"
                       R"("partCount":2,"uploadedParts":)" + c.uploaded_parts + "}]}}");
        server.on("PUT", PARTS, [&](const httplib::Request&, httplib::Response& res) {
            std::call_once(once, [&] { arrived.set_value(); });
            released.wait_for(std::chrono::seconds(RUN_TIME_OUT));
            res.set_content(R"({"code":0,"data":{}})", "application/json");
        });
        server.on_json("POST", COMPLETE, R"({"code":0,"data":{"status":"completed"}})");
        StartedBinary run({"models", "upload", "demo", "a.bin", "-c", "1048576", "--debug", "local"}, options());
        const bool in_flight = run.wait_until(
            [&] { return part_arrived.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        if (in_flight) run.send_signal(SIGINT);
        const RunResult result = run.finish();
        release.set_value();
        ASSERT_TRUE(in_flight) << result.err;

        EXPECT_EQ(result.status, 130) << result.err;
        EXPECT_EQ(result.err, interrupted_line(SIGINT) + "\n" + (c.hint ? RESUME_HINT + "\n" : std::string()));
        int parts = 0;
        int completions = 0;
        for (const RecordedRequest& request : server.requests()) {
            parts += std::regex_match(request.path, std::regex(PARTS)) ? 1 : 0;
            completions += std::regex_match(request.path, std::regex(COMPLETE)) ? 1 : 0;
        }
        EXPECT_EQ(parts, 1);
        EXPECT_EQ(completions, 0);
    }
}

// Reading local bytes before any transfer - the upload's hashing, a rerun's
// hashing of targets already there (one job, then several on threads), the
// check of what an earlier run left in a partial file - stops between
// pieces. The signal goes once the run has the file open.
TEST_F(StopOnSignal, ReadingLocalBytesBeforeTheTransfersStopsBetweenPieces) {
    const std::string md5(32, 'a');  // never the hash of what is there
    const fs::path model = work_ / "out" / "m";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string jobs;
        std::vector<fs::path> sparse;  // made before the run, each SPARSE_SIZE
        Json listing;
        bool hint;
        size_t started;  // files whose download began ("下载: " lines)
    } cases[] = {
        {"the upload's hashing", {"models", "upload", "demo", "big.bin", "--debug", "local"}, "1",
         {work_ / "big.bin"}, Json::array(), false, 0},
        {"a rerun's hashing of a target, one job", {"models", "download", "m", "-o", "out", "--debug", "local"}, "1",
         {model / "big.bin"}, Json::array({{{"filePath", "/big.bin"}, {"fileSize", SPARSE_SIZE}, {"contentHash", md5}}}),
         false, 0},
        {"a rerun's hashing of targets, two jobs", {"models", "download", "m", "-o", "out", "--debug", "local"}, "2",
         {model / "big1.bin", model / "big2.bin"},
         Json::array({{{"filePath", "/big1.bin"}, {"fileSize", SPARSE_SIZE}, {"contentHash", md5}},
                      {{"filePath", "/big2.bin"}, {"fileSize", SPARSE_SIZE}, {"contentHash", md5}}}),
         false, 0},
        {"the check of a partial file's bytes", {"models", "download", "m", "-o", "out", "--debug", "local"}, "1",
         {model / "big.bin.part"},
         Json::array({{{"filePath", "/big.bin"}, {"fileSize", 2 * SPARSE_SIZE}, {"contentHash", md5}}}), true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_ / "out");
        for (const fs::path& file : c.sparse) make_sparse(file, SPARSE_SIZE);
        TestServer server(LOCAL_PORT);
        server.on_json("GET", LIST_PATH, Json{{"code", 0}, {"message", "ok"}, {"data", c.listing}}.dump());
        StartedBinary run(c.args, options(c.jobs));
        const bool reading = run.wait_until([&] { return run.holds_open(c.sparse.front()); });
        if (reading) run.send_signal(SIGINT);
        const RunResult result = run.finish();
        ASSERT_TRUE(reading) << result.err;

        EXPECT_EQ(result.status, 130) << result.err;
        EXPECT_EQ(result.err, interrupted_line(SIGINT) + "\n" + (c.hint ? RESUME_HINT + "\n" : std::string()));
        for (const RecordedRequest& request : server.requests()) {
            EXPECT_EQ(request.path, LIST_PATH) << "a request went out after the stop";
        }
        size_t started = 0;
        for (const std::string& line : lines_of(result.out)) started += line.rfind("下载: ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(started, c.started) << result.out;
        for (const fs::path& file : c.sparse) EXPECT_EQ(fs::file_size(file), SPARSE_SIZE) << file;
    }
}

}  // namespace
