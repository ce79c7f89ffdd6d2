// The record of a run (`events` / TARVIK_EVENTS): JSON Lines appended as
// things happen, read back here line by line as a script would: the start
// with the settings in force and never the key, one line per file with its
// outcome, one per retry, the summary with the exit status; a path that
// cannot be written stops the command before its first request; a run
// killed mid-way leaves every line it wrote readable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the tarvik binary against a server on a local port and compares the record it writes, field
// by field, with what the server was set up to answer. The fixture's handlers answer from a
// listing and a map of contents that serve() fills, so files are served before the run that
// fetches them. Where a record is expected, lines_of() parses it and of_event() picks the lines of
// one kind, in the order they were written. Tests of other commands add handlers to the same
// server. The test of a stopped run has no fixture and uses a raw server, as it needs an answer
// that halts half-way.
constexpr size_t MiB = 1048576;
const std::string LIST_PATH = api_path("/models/m/files");
const std::string CONTENT_PATH = api_path("/models/m/files/content");
const std::string SESSIONS = api_path("/upload-sessions");
const std::string PARTS = api_path(R"(/upload-sessions/[^/]+/files/[^/]+/parts/[^/]+)");
const std::string COMPLETE = api_path(R"(/upload-sessions/[^/]+/complete)");

// Repeatable content that depends on the seed: with seed 1, byte 0 is 1, byte 1 is 30 and byte 9
// is 262 & 0xFF = 6. Without the i / 991 term the pattern would repeat every 256 bytes, and a
// block written at the wrong multiple of 256 would look right.
std::string bytes_of(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 29 + static_cast<size_t>(seed) + i / 991) & 0xFF);
    return out;
}

// The wrapper the fixture's listing and the other JSON handlers put around their data; code 0 goes
// with every successful answer here.
std::string envelope(const Json& data) { return Json{{"code", 0}, {"message", "ok"}, {"data", data}}.dump(); }

/// Every line of the record, each parsed on its own (a line that does not
/// parse fails the test).
std::vector<Json> lines_of(const std::string& text) {
    // A line that does not parse is reported but left out of the result, so counts checked later
    // fall short as well. Empty text gives an empty list without a failure, which is why callers
    // that use front() or back() check the size or emptiness first, or rely on counts from
    // of_event().
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_NO_THROW(lines.push_back(Json::parse(line))) << line;
    }
    // getline returns a last line with or without its newline, so a line cut short just before the
    // newline would pass the loop; only this check sees it.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not whole";
    return lines;
}

// Keeps the order of the record. A line without an "event" field reads as "" and matches no event
// name; each line must be a JSON object, since value() throws on other types.
std::vector<Json> of_event(const std::vector<Json>& lines, const std::string& event) {
    std::vector<Json> found;
    for (const Json& line : lines) {
        if (line.value("event", "") == event) found.push_back(line);
    }
    return found;
}

// Holds the port, the two directories and the state the handlers answer from. Members are built in
// the order they are declared and destroyed in reverse: the server goes first, then the maps and
// the mutex, and the port lock last, so the port stays reserved until nothing listens on it.
class RunRecord : public ::testing::Test {
protected:
    RunRecord() : lock_(LOCAL_PORT), server_(LOCAL_PORT) {
        write_server_conf(home_.path(), TEST_SERVER_CONF);
        server_.on("GET", LIST_PATH, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(mutex_);
            res.set_content(envelope(listing_), "application/json");
        });
        server_.on("GET", CONTENT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            // httplib cuts a body down to the ranges parsed from the request once the handler
            // returns. Clearing them makes every answer the whole file with status 200, whatever
            // range the client asked for.
            const_cast<httplib::Request&>(req).ranges.clear();
            std::lock_guard<std::mutex> guard(mutex_);
            const std::string path = req.get_param_value("path");
            // operator[] creates a count of 0 for a path not seen before, so unknown paths fall
            // through to the 404 below. A file served with busy_answers 1 gets 503 on its first
            // request and its content from the second on; the count is not reset between runs.
            if (busy_left_[path] > 0) {
                --busy_left_[path];
                res.status = 503;
                return;
            }
            // A path that is listed but has no content ends here with 404, which is how the test
            // of a failed run makes a file fail.
            const auto found = content_.find(path);
            if (found == content_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/octet-stream");
        });
    }

    // Lists a file with its true size and MD5 and stores its content. The listing keeps the order
    // of the calls, and the tests expect the file lines of the record in that same order.
    void serve(const std::string& path, const std::string& bytes, int busy_answers = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        listing_.push_back({{"filePath", path}, {"fileSize", bytes.size()}, {"contentHash", reference_md5(bytes)}});
        content_[path] = bytes;
        busy_left_[path] = busy_answers;
    }

    // The run starts in work_, so relative paths on the command line and in the record are
    // relative to it, while its configuration is read from home_.
    RunOptions options(std::map<std::string, std::string> env = {}) const {
        RunOptions o;
        o.home = home_.path();
        o.cwd = work_.path();
        o.env = std::move(env);
        return o;
    }

    // The output directory is given as the relative "out", which is why the record's local paths
    // are expected as "out/m/..." and not as absolute ones.
    RunResult download(std::map<std::string, std::string> env) {
        return run_tarvik({"models", "download", "m", "-o", "out", "--debug", "local"}, options(std::move(env)));
    }

    fs::path record_path() const { return work_ / "run.jsonl"; }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
    std::mutex mutex_;
    Json listing_ = Json::array();
    std::map<std::string, std::string> content_;
    std::map<std::string, int> busy_left_;
    TestServer server_;  // last: stopped before the handlers' state goes
};

}  // namespace

// Two runs append to one record: the first fetches both files (one after a
// 503), the second finds them right and keeps them.
TEST_F(RunRecord, ADownloadRecordsItsStartEachFileEachRetryAndItsSummary) {
    // 3 MiB + 5 is 3145733 bytes, a size that is not a whole number of MiB; the other file is far
    // smaller than one.
    const std::string a = bytes_of(3 * MiB + 5, 1);
    const std::string b = bytes_of(1000, 2);
    serve("/a.bin", a);
    serve("/dir/b.txt", b, 1);
    const std::map<std::string, std::string> env{{"TARVIK_EVENTS", record_path().string()},
                                                 {"TARVIK_RETRIES", "2"}};
    const RunResult first = download(env);
    ASSERT_EQ(first.status, 0) << first.err;
    const RunResult second = download(env);
    ASSERT_EQ(second.status, 0) << second.err;

    const std::string text = read_file(record_path());
    // Searches the raw text and not single fields, so the key would be found in any line and under
    // any name.
    EXPECT_EQ(text.find(TEST_API_KEY), std::string::npos) << "the API key is in the record";
    const std::vector<Json> lines = lines_of(text);
    for (const Json& line : lines) EXPECT_EQ(line["schema"], 1) << line.dump();
    const std::vector<Json> starts = of_event(lines, "start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["command"], "models download");
    EXPECT_EQ(starts[0]["model"], "m");
    EXPECT_EQ(starts[0]["environment"], "local");
    EXPECT_EQ(starts[0]["settings"]["retries"], 2);
    EXPECT_EQ(starts[0]["settings"]["jobs"], 1);
    EXPECT_EQ(starts[0]["settings"]["progress_interval"], 10);
    EXPECT_EQ(starts[0]["settings"]["events"], record_path().string());
    // This run's environment gives no stall timeout, and the record is expected to say so with
    // null.
    EXPECT_TRUE(starts[0]["settings"]["stall_timeout"].is_null());
    EXPECT_FALSE(starts[0]["settings"].contains("apikey"));
    EXPECT_FALSE(starts[0]["version"].get<std::string>().empty());

    const std::vector<Json> retries = of_event(lines, "retry");
    // One retry over both runs: the single 503 is used up by the first, and the second keeps its
    // files without fetching them.
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["subject"], "/dir/b.txt");
    EXPECT_EQ(retries[0]["retry"], 1);
    EXPECT_EQ(retries[0]["retries"], 2);
    EXPECT_EQ(retries[0]["cause"], "HTTP 503");
    EXPECT_TRUE(retries[0]["wait_seconds"].is_number());

    const std::vector<Json> files = of_event(lines, "file");
    // Two files in each of two runs. The count has to be fatal here, because the loop below uses
    // the same index for these lines and for the four rows of the table.
    ASSERT_EQ(files.size(), 4u);
    // Rows stand in the order of the record, first run before second. The attempts count the 503
    // as well, so /dir/b.txt has 2 where /a.bin has 1; a kept file has 0 attempts and 0 bytes of
    // this run but still its full size.
    const struct {
        const char* outcome;
        const char* model_path;
        const char* local_path;
        size_t bytes;
        size_t this_run;
        int attempts;
    } expected[] = {
        {"fetched", "/a.bin", "out/m/a.bin", a.size(), a.size(), 1},
        {"fetched", "/dir/b.txt", "out/m/dir/b.txt", b.size(), b.size(), 2},
        {"kept", "/a.bin", "out/m/a.bin", a.size(), 0, 0},
        {"kept", "/dir/b.txt", "out/m/dir/b.txt", b.size(), 0, 0},
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].dump());
        EXPECT_EQ(files[i]["outcome"], expected[i].outcome);
        EXPECT_EQ(files[i]["model_path"], expected[i].model_path);
        EXPECT_EQ(files[i]["local_path"], expected[i].local_path);
        EXPECT_EQ(files[i]["bytes"], expected[i].bytes);
        EXPECT_EQ(files[i]["bytes_this_run"], expected[i].this_run);
        EXPECT_EQ(files[i]["md5_checked"], true);
        EXPECT_EQ(files[i]["attempts"], expected[i].attempts);
        EXPECT_TRUE(files[i]["seconds"].is_number());
    }

    const std::vector<Json> summaries = of_event(lines, "summary");
    ASSERT_EQ(summaries.size(), 2u);
    // ordered_json compares objects as sequences of pairs, so the order of the five counts has to
    // match as well as their values.
    EXPECT_EQ(summaries[0]["files"], Json::parse(R"({"fetched":2,"kept":0,"reused":0,"uploaded":0,"failed":0})"));
    EXPECT_EQ(summaries[1]["files"], Json::parse(R"({"fetched":0,"kept":2,"reused":0,"uploaded":0,"failed":0})"));
    // 3145733 + 1000 = 3146733 bytes, counted once although /dir/b.txt was asked for twice.
    EXPECT_EQ(summaries[0]["bytes"], a.size() + b.size());
    EXPECT_EQ(summaries[0]["bytes_this_run"], a.size() + b.size());
    EXPECT_EQ(summaries[1]["bytes_this_run"], 0);
    EXPECT_EQ(summaries[0]["exit_status"], 0);
    EXPECT_TRUE(summaries[0]["failure"].is_null());
    EXPECT_EQ(lines.back()["event"], "summary");
    // The record is not the terminal's: what is printed is the same as without it.
    EXPECT_EQ(first.err, "");
}

// A record the run creates is the user's alone; one that exists keeps its
// mode and what it held.
TEST_F(RunRecord, ANewRecordIsPrivateAndAnOldOneKeepsItsModeAndLines) {
    serve("/a.bin", bytes_of(100, 3));
    const struct {
        const char* name;
        bool exists;
        fs::perms expected;
    } cases[] = {
        {"a new file", false, fs::perms::owner_read | fs::perms::owner_write},
        {"an existing file", true, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the record of the case before; remove() does not mind when there is none. The
        // downloaded file stays, so the second case may keep it instead of fetching it, which does
        // not matter to what is checked here.
        fs::remove(record_path());
        if (c.exists) {
            write_file(record_path(), "{\"earlier\":true}\n");
            // The mode is set explicitly because the one a new file gets depends on the umask. It
            // is wider than the mode of a new record, so a run that tightened an existing file
            // would be noticed.
            fs::permissions(record_path(), c.expected);
        }
        const RunResult result = download({{"TARVIK_EVENTS", record_path().string()}});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(fs::status(record_path()).permissions() & fs::perms::all, c.expected);
        const std::vector<Json> lines = lines_of(read_file(record_path()));
        ASSERT_FALSE(lines.empty());
        // For the existing file the first line must still be the one written above, which shows
        // that the run appended; for the new file the first line is the run's own.
        EXPECT_EQ(lines.front().contains("earlier"), c.exists);
        EXPECT_EQ(lines.back()["event"], "summary");
    }
}

TEST_F(RunRecord, APathThatCannotBeWrittenFailsBeforeTheFirstRequest) {
    serve("/a.bin", bytes_of(100, 4));
    // Two ways for opening to fail: a parent directory that does not exist, and a path that is
    // itself a directory. Neither depends on permissions, so both also fail for root.
    const std::string cases[] = {(work_ / "missing" / "run.jsonl").string(), work_.path().string()};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        server_.clear_requests();
        const RunResult result = download({{"TARVIK_EVENTS", path}});
        EXPECT_EQ(result.status, 1);
        // rfind() with position 0 can only match at the start, so this asks that the error output
        // begins with the message and that nothing is printed before it.
        EXPECT_EQ(result.err.rfind("Error: FileSystemError: 无法写入事件记录 / cannot write the events record '" + path,
                                   0),
                  0u)
            << result.err;
        EXPECT_TRUE(server_.requests().empty()) << "a request went out";
        EXPECT_FALSE(fs::exists(work_ / "out"));
    }
}

// "-" writes the record to the error stream; a failed file says why, and so
// does the summary, with the exit status.
TEST_F(RunRecord, AFailedRunRecordsTheFileTheFailureAndItsStatusOnStandardError) {
    serve("/a.bin", bytes_of(100, 5));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Listed without a hash and without content: the handler answers 404 for it. It comes
        // after /a.bin, so the run has one success behind it when it fails.
        listing_.push_back({{"filePath", "/gone.bin"}, {"fileSize", 10}});
    }
    const RunResult result =
        download({{"TARVIK_EVENTS", "-"}, {"TARVIK_API_KEY", "key-from-the-environment"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.find("key-from-the-environment"), std::string::npos);
    std::string record;
    std::istringstream in(result.err);
    for (std::string line; std::getline(in, line);) {
        // The error stream also carries messages for people, so only lines that open with a brace
        // are taken as the record. The newline getline removed is put back because lines_of()
        // demands one at the end.
        if (!line.empty() && line.front() == '{') record += line + "\n";
    }
    const std::vector<Json> lines = lines_of(record);
    const std::vector<Json> files = of_event(lines, "file");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["outcome"], "fetched");
    EXPECT_EQ(files[1]["outcome"], "failed");
    EXPECT_EQ(files[1]["model_path"], "/gone.bin");
    EXPECT_EQ(files[1]["md5_checked"], false);
    EXPECT_EQ(files[1]["failure"]["kind"], "HttpStatusError");
    const std::vector<Json> summaries = of_event(lines, "summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["exit_status"], 1);
    EXPECT_EQ(summaries[0]["files"]["failed"], 1);
    EXPECT_EQ(summaries[0]["failure"]["kind"], "HttpStatusError");
    EXPECT_FALSE(summaries[0]["failure"]["message"].get<std::string>().empty());
}

// The summary's status is the process's, also when standard output did not
// take what was printed after the command had succeeded.
TEST_F(RunRecord, TheSummaryHasTheFinalStatusWhenStandardOutputFails) {
    serve("/a.bin", bytes_of(100, 9));
    RunOptions o = options({{"TARVIK_EVENTS", record_path().string()}});
    // Every write to /dev/full fails with ENOSPC on Linux, so the download itself succeeds and
    // only its printed output is lost. download() builds its own options, hence the full command
    // line below.
    o.stdout_file = "/dev/full";
    const RunResult result = run_tarvik({"models", "download", "m", "-o", "out", "--debug", "local"}, o);
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<Json> lines = lines_of(read_file(record_path()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "summary");
    EXPECT_EQ(lines.back()["exit_status"], 1);
    EXPECT_EQ(lines.back()["failure"]["kind"], "OutputError");
    // The file still counts as fetched beside exit status 1: the failure is that of the output and
    // not of the transfer.
    EXPECT_EQ(lines.back()["files"]["fetched"], 1);
}

// Commands without files write their start and their summary.
TEST_F(RunRecord, AListingRecordsItsStartAndSummary) {
    server_.on("GET", api_path("/models"), [](const httplib::Request&, httplib::Response& res) {
        res.set_content(envelope(Json::array()), "application/json");
    });
    const RunResult result = run_tarvik({"models", "list", "--debug", "local"},
                                        options({{"TARVIK_EVENTS", record_path().string()}}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Json> lines = lines_of(read_file(record_path()));
    // Exactly two lines, so neither a file nor a retry line may appear for a command that moves no
    // files.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "start");
    EXPECT_EQ(lines[0]["command"], "models list");
    EXPECT_TRUE(lines[0]["model"].is_null());
    EXPECT_EQ(lines[1]["event"], "summary");
    EXPECT_EQ(lines[1]["exit_status"], 0);
}

TEST_F(RunRecord, AnUploadRecordsReusedAndUploadedFiles) {
    const fs::path dir = work_ / "w";
    fs::create_directories(dir);
    // With parts of 1048576 bytes, 2 MiB + 1 = 2097153 bytes make three parts: two full ones and a
    // last one of a single byte. The partCount of 3 in the session's answer must agree with this
    // if either number is changed.
    write_file(dir / "a.bin", bytes_of(2 * MiB + 1, 6));
    write_file(dir / "b.txt", "held already");
    server_.on("POST", SESSIONS, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(envelope(Json::parse(R"({"sessionId":"S","files":[
            {"action":"upload","path":"/w/a.bin","fileId":"F","partCount":3,"uploadedParts":[1]},
            {"action":"reuse","path":"/w/b.txt"}]})")),
                        "application/json");
    });
    // PARTS is a regular expression that accepts any session, file and part, so this one handler
    // answers every part that is sent.
    server_.on("PUT", PARTS, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(envelope(Json::object()), "application/json");
    });
    server_.on("POST", COMPLETE, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(envelope(Json::object()), "application/json");
    });
    const RunResult result = run_tarvik({"models", "upload", "m", dir.string(), "-c", "1048576", "--debug", "local"},
                                        options({{"TARVIK_EVENTS", record_path().string()}}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Json> lines = lines_of(read_file(record_path()));
    EXPECT_EQ(lines.front()["command"], "models upload");
    const std::vector<Json> files = of_event(lines, "file");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["outcome"], "uploaded");
    EXPECT_EQ(files[0]["model_path"], "/w/a.bin");
    EXPECT_EQ(files[0]["local_path"], (dir / "a.bin").string());
    EXPECT_EQ(files[0]["bytes"], 2 * MiB + 1);
    // Parts 2 and 3 are sent, 1048576 + 1 = 1048577 bytes. The two attempts expected below match
    // these two parts.
    EXPECT_EQ(files[0]["bytes_this_run"], MiB + 1);  // part 1 was held
    EXPECT_EQ(files[0]["attempts"], 2);
    EXPECT_EQ(files[1]["outcome"], "reused");
    EXPECT_EQ(files[1]["bytes_this_run"], 0);
    EXPECT_EQ(lines.back()["files"]["uploaded"], 1);
    EXPECT_EQ(lines.back()["files"]["reused"], 1);
}

// The second file's answer stops after 2 MiB and holds; once the record
// shows the first file and the partial file its 2 MiB, the run is stopped:
// killed, it leaves every line it wrote readable; asked to stop (Ctrl-C),
// it also records the file under way and the summary.
TEST(RunRecordStopped, ARunStoppedMidWayLeavesEveryLineItWroteReadable) {
    const struct {
        const char* name;
        int signal;
        std::vector<std::string> events;
    } cases[] = {
        {"killed", SIGKILL, {"start", "file"}},
        {"Ctrl-C", SIGINT, {"start", "file", "file", "summary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is made anew for each case and destroyed at its end in reverse order, so the
        // port is released only after the server on it has gone and the second case can take it
        // again.
        PortLock lock(LOCAL_PORT);
        TempDir home;
        TempDir work;
        write_server_conf(home.path(), TEST_SERVER_CONF);
        const std::string small = bytes_of(500, 7);
        const std::string big = bytes_of(4 * MiB, 8);
        const Json listing = Json::array({{{"filePath", "/a.txt"}, {"fileSize", small.size()}},
                                          {{"filePath", "/b.bin"}, {"fileSize", big.size()}}});
        // The handler refers to the listing and both contents, which are declared before the
        // server and so outlive it.
        RawServer server(LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
            if (request.query_value("path") == "/a.txt") {
                return RawReply{{raw_answer("200 OK", {}, small, small.size())}};
            }
            // The header announces all 4 MiB but only 2 MiB follow, so the client is left waiting
            // for the rest and the signal reaches it in the middle of a transfer.
            return RawReply{{raw_answer("200 OK", {}, "", big.size()) + big.substr(0, 2 * MiB)}};
        });
        const fs::path record = work / "run.jsonl";
        RunOptions o;
        o.home = home.path();
        o.cwd = work.path();
        o.env["TARVIK_EVENTS"] = record.string();
        StartedBinary run({"models", "download", "m", "-o", "out", "--debug", "local"}, o);
        const fs::path partial = work / "out" / "m" / "b.bin.part";
        const bool under_way = run.wait_until([&] {
            std::error_code missing;
            // The partial file may not exist yet; with an error code file_size() then returns its
            // error value instead of throwing, and the condition is tried again. The record is
            // read only once the size is right, by which time the run has long opened it.
            return fs::file_size(partial, missing) == 2 * MiB && !missing &&
                   read_file(record).find("\"/a.txt\"") != std::string::npos;
        });
        // The signal is sent and the process collected before the wait is judged, so a wait that
        // failed still ends the run and can show its error output.
        run.send_signal(c.signal);
        const RunResult result = run.finish();
        ASSERT_TRUE(under_way) << result.err;

        const std::vector<Json> lines = lines_of(read_file(record));
        std::vector<std::string> events;
        for (const Json& line : lines) events.push_back(line["event"]);
        EXPECT_EQ(events, c.events);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1]["model_path"], "/a.txt");
        EXPECT_EQ(lines[1]["outcome"], "fetched");
        if (c.signal != SIGINT || lines.size() != 4) continue;
        EXPECT_EQ(lines[2]["model_path"], "/b.bin");
        EXPECT_EQ(lines[2]["outcome"], "failed");
        EXPECT_EQ(lines[2]["failure"]["kind"], "Interrupted");
        // 128 + 2, the shell's convention for a process ended by SIGINT.
        EXPECT_EQ(lines[3]["exit_status"], 130);
        EXPECT_EQ(lines[3]["failure"]["kind"], "Interrupted");
    }
}
