// The jobs setting: downloads and upload parts running several at once give
// the same files, the same service state and the same printed lines as one
// at a time, never run more than `jobs` requests at once, and an interrupted
// run is finished by a rerun that sends only what is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Sizes in the tests are given in this unit because partial files are expected to be cut back to
// whole multiples of it.
constexpr int64_t MiB = 1048576;
const std::string LIST_PATH = api_path("/models/m/files");
const std::string CONTENT_PATH = api_path("/models/m/files/content");
const std::string SESSIONS = api_path("/upload-sessions");
// A regular expression with two captures, the file id and the part number. The session id in it is
// the literal S that UploadService hands out, and [^/]+ means an id must not contain a slash,
// which is why path_id replaces slashes.
const std::string PARTS = api_path(R"(/upload-sessions/S/files/([^/]+)/parts/(\d+))");
const std::string COMPLETE = api_path("/upload-sessions/S/complete");

// The multiplier 131 is odd, so neighbouring bytes differ, and the i / 251 term shifts the run a
// little every 251 bytes. The sequence repeats only after 251 * 128 = 32128 bytes, and neither 1
// MiB nor 16 MiB is a multiple of that, so pieces joined at the wrong offset or in the wrong order
// change the digest. Another seed starts from another byte: seed 1 begins with 7, seed 2 with 14.
std::string pattern(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return out;
}

// Json is the ordered variant, so the keys go out in the order written here. A nullptr argument
// gives "data": null, which is the answer to an accepted part.
std::string envelope(const Json& data) { return Json{{"code", 0}, {"message", "ok"}, {"data", data}}.dump(); }

// Counts the requests the server is answering at once. With a target, the
// server is a gate: it holds every request until that many are in, then
// answers them all, so a client that runs that many at once is seen doing
// so however slowly its requests arrive. A client that never sends that many
// together would keep the gate shut; after GUARD it opens anyway, only so
// that such a client fails the test's count instead of hanging the suite.
class InFlight {
public:
    // The default of 1 makes the gate open with the first request, so the object then only counts.
    explicit InFlight(int gather = 1) : gather_(gather) {}

    // Called at the start of a handler and paired with leave(). The request is counted before it
    // waits, so held requests show up in most(). The wait gives up the mutex, which lets further
    // requests come in and reach the target.
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++now_;
        // The peak is taken under the same lock as the increment, so a short overlap between two
        // handlers cannot be missed.
        most_ = std::max(most_, now_);
        // The flag is set once and not cleared again, so only the first batch is held. With a
        // target of 4 and 12 requests, requests after the fourth pass straight through; otherwise
        // a last batch smaller than the target would have to sit out GUARD.
        if (now_ >= gather_) gathered_ = true;
        changed_.notify_all();
        // The predicate is checked before sleeping and after each wake-up, so the request that
        // completes the batch does not wait and a spurious wake-up does not let one through.
        if (!changed_.wait_for(lock, GUARD, [this] { return gathered_; })) gathered_ = true;
    }
    // Only the current count goes down; the peak stays for the test to read after the run.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --now_;
    }
    int most() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    static constexpr std::chrono::seconds GUARD{30};

    int gather_;
    // Mutable so that the const most() can lock it while server threads may still be counting.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int now_ = 0;
    int most_ = 0;
    bool gathered_ = false;
};

// Of what a run printed: the lines as they are, except the rows' final
// states, of which only the description counts (speed and time vary), and
// the trace lines, which come when each request goes out.
std::vector<std::string> printed_shape(const std::string& out) {
    // The order of the lines is kept, so comparing two shapes also shows whether the output came
    // in the same order, not only whether the same lines were printed.
    std::vector<std::string> shape;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Skipping these lines matters because their place depends on how concurrent requests
        // interleave.
        if (line.rfind("[debug]", 0) == 0) continue;
        if (line.rfind("下载: ", 0) == 0 || line.rfind("复用: ", 0) == 0 || line.rfind("上传会话", 0) == 0) {
            shape.push_back(line);
        } else if (const auto colon = line.find(": "); colon != std::string::npos && line[0] == '/') {
            // Cuts at the first ": ", so a line such as "/w/shard-1.bin: " followed by any speed
            // and time becomes "row /w/shard-1.bin". Requiring a leading slash keeps other lines
            // that hold a colon whole.
            shape.push_back("row " + line.substr(0, colon));
        } else {
            shape.push_back(line);
        }
    }
    return shape;
}

class ConcurrentTransfers : public ::testing::Test {
protected:
    ConcurrentTransfers() : lock_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    RunResult run(const std::vector<std::string>& args, const std::string& jobs, const fs::path& cwd,
                  std::map<std::string, std::string> env = {}) {
        RunOptions options;
        options.home = home_.path();
        options.cwd = cwd;
        options.env = std::move(env);
        if (!jobs.empty()) options.env["TARVIK_JOBS"] = jobs;
        std::vector<std::string> full = args;
        full.insert(full.end(), {"--debug", "local"});
        return run_tarvik(full, options);
    }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
};

// --- downloads ---------------------------------------------------------

struct ServedFile {
    std::string path;
    std::string bytes;
    bool sized = true;
    std::string listed_md5 = {};  // its contentHash in the listing; "": none
};

// Twelve files of mixed sizes: shard-0 is empty, shard-1 has 300001 bytes, shard-5 has 1500005 and
// shard-8 has 2400008, so some are below 1 MiB and some span several. The last three add an empty
// file, one listed without a size and a tiny one. The tests rely on the order and on these sizes.
std::vector<ServedFile> model_files() {
    std::vector<ServedFile> files;
    for (int i = 0; i < 9; ++i) {
        files.push_back({fmt::format("/w/shard-{}.bin", i), pattern(static_cast<size_t>(i * 300001 % 2500000), i)});
    }
    files.push_back({"/empty.txt", ""});
    files.push_back({"/no-size.bin", pattern(70000, 42), false});
    files.push_back({"/config.json", "{\"a\":1}"});
    return files;
}

class DownloadService {
public:
    /// `gather`: how many content requests the server holds until they are
    /// all in (InFlight).
    DownloadService(std::vector<ServedFile> files, int gather)
        : files_(std::move(files)), in_flight_(gather), server_(LOCAL_PORT) {
        Json listing = Json::array();
        for (const ServedFile& file : files_) {
            Json record = {{"filePath", file.path}};
            if (file.sized) record["fileSize"] = file.bytes.size();
            if (!file.listed_md5.empty()) record["contentHash"] = file.listed_md5;
            listing.push_back(record);
        }
        server_.on_json("GET", LIST_PATH, envelope(listing));
        server_.on("GET", CONTENT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            in_flight_.enter();
            answer(req, res);
            in_flight_.leave();
        });
    }

    /// The file whose content requests fail after `cut_after` bytes: those
    /// asking for bytes from `cut_from` on.
    void cut(const std::string& path, size_t cut_after, size_t cut_from = 0) {
        // The three values change together under the lock that answer() takes, so a request sees
        // either the old cut or the new one, not a mix. Calling it again replaces the earlier cut,
        // as there is room for one path only.
        std::lock_guard<std::mutex> lock(mutex_);
        cut_path_ = path;
        cut_after_ = cut_after;
        cut_from_ = cut_from;
    }

    /// false: Range headers are ignored, every answer is the whole file.
    void serve_ranges(bool serve) {
        std::lock_guard<std::mutex> lock(mutex_);
        ranges_ = serve;
    }

    int most_in_flight() const { return in_flight_.most(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    // Runs on the server's threads, possibly several at once. It finds the file by the decoded
    // `path` parameter, then picks one of four answers in order: whole file with ranges off, a cut
    // answer, an empty body, or the normal stream. An unknown path ends in 404.
    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.get_param_value("path");
        for (const ServedFile& file : files_) {
            if (file.path != path) continue;
            // The server library answers a Range header itself from the whole content.
            size_t start = 0;
            // Skips the six characters of "bytes="; stoull then stops at the dash, so
            // "bytes=22020096-33554431" gives 22020096. Without the header the start stays 0. The
            // value only decides whether and where to cut.
            if (req.has_header("Range")) start = std::stoull(req.get_header_value("Range").substr(6));
            const std::string& bytes = file.bytes;  // files_ outlives every answer
            std::string cut_path;
            size_t cut_after = 0;
            size_t cut_from = 0;
            bool ranges = true;
            {
                // The settings are copied out so that the lock is not held while the answer is put
                // together, and the lambdas below capture plain values rather than shared members.
                std::lock_guard<std::mutex> lock(mutex_);
                cut_path = cut_path_;
                cut_after = cut_after_;
                cut_from = cut_from_;
                ranges = ranges_;
            }
            if (!ranges) {
                // The server library would cut the content to the range by itself.
                const_cast<httplib::Request&>(req).ranges.clear();
                res.set_content(bytes, "application/octet-stream");
                return;
            }
            // With cut_from 0 each request for the path breaks off. With cut_from 1 a request
            // starting at byte 0 is served whole and only those starting later are cut, which is
            // how the tests let the first segment finish.
            if (path == cut_path && start >= cut_from) {
                // Declares the whole rest, sends part of it, then drops the connection.
                const size_t stop = std::min(bytes.size(), start + cut_after);
                // The full size is given as the content length, so the client is promised more
                // than it gets and can tell the answer is incomplete. `stop` is a position in the
                // file, not a count: a start of 16777216 with 5243880 allowed stops at 22021096.
                res.set_content_provider(bytes.size(), "application/octet-stream",
                                         [&bytes, stop](size_t offset, size_t length, httplib::DataSink& sink) {
                                             // The library calls the provider again until the
                                             // promised length is reached. The call that finds
                                             // itself at `stop` returns false, which makes the
                                             // library give up on the answer.
                                             if (offset >= stop) return false;
                                             // Sends up to `stop` and no further; the offset is
                                             // counted from the beginning of the file, also for a
                                             // ranged request.
                                             sink.write(bytes.data() + offset, std::min(offset + length, stop) - offset);
                                             return true;
                                         });
                return;
            }
            // There are no bytes for a provider to deliver, so an empty file goes out as ordinary
            // content.
            if (bytes.empty()) {
                res.set_content("", "application/octet-stream");
                return;
            }
            // Straight from the served bytes: big files are not copied per answer.
            res.set_content_provider(bytes.size(), "application/octet-stream",
                                     [&bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                                     });
            return;
        }
        res.status = 404;
    }

    // Must not be changed after construction: the providers hold references to the bytes inside
    // and may run after the handler has returned.
    std::vector<ServedFile> files_;
    InFlight in_flight_;
    std::mutex mutex_;
    std::string cut_path_;
    size_t cut_after_ = 0;
    size_t cut_from_ = 0;
    bool ranges_ = true;
    TestServer server_;  // last: stopped before the rest goes
};

// Checks the finished state of a download: each file is at its place under the model's directory
// with the right content and no partial file beside it. Files beyond the given ones are not
// noticed here; files_under serves for that. A failed ASSERT leaves this helper only, and the
// calling test goes on.
void expect_downloaded(const fs::path& root, const std::vector<ServedFile>& files) {
    for (const ServedFile& file : files) {
        // The leading slash has to go, because joining an absolute path to `root / "m"` would
        // throw the root away.
        const fs::path target = root / "m" / file.path.substr(1);
        ASSERT_TRUE(fs::exists(target)) << target;
        // Comparing digests keeps a failure message to two short strings instead of megabytes of
        // content.
        EXPECT_EQ(reference_md5(read_file(target)), reference_md5(file.bytes)) << file.path;
        EXPECT_FALSE(fs::exists(target.string() + ".part")) << target;
    }
}

}  // namespace

TEST_F(ConcurrentTransfers, DownloadsGiveTheSameFilesAndLinesWithOneOrFourJobs) {
    std::map<std::string, std::vector<std::string>> shapes;
    // An empty `jobs` stands for the unset variable and must behave like "1". The gather value of
    // 4 makes the server wait for four requests at once.
    for (const auto& [jobs, gather] : std::vector<std::pair<std::string, int>>{{"", 1}, {"1", 1}, {"4", 4}}) {
        SCOPED_TRACE("jobs " + jobs);
        // A new service for each round, so the peak and the recorded requests belong to that run
        // alone.
        DownloadService service(model_files(), gather);
        const fs::path out = work_ / ("out-" + jobs);
        fs::create_directories(out);
        const RunResult result = run({"models", "download", "m"}, jobs, out);
        ASSERT_EQ(result.status, 0) << result.err;
        expect_downloaded(out, model_files());
        // An exact count checks both sides: four requests did come together, and a fifth never
        // joined them.
        EXPECT_EQ(service.most_in_flight(), jobs == "4" ? 4 : 1);
        // The connections are opened once and reused.
        std::set<int> connections;
        // The client's port tells its connections apart. The listing request is recorded too, so a
        // total of 4 means that its connection is also used for content.
        for (const RecordedRequest& request : service.requests()) connections.insert(request.remote_port);
        EXPECT_EQ(connections.size(), jobs == "4" ? 4u : 1u);
        shapes[jobs] = printed_shape(result.out);
    }
    EXPECT_EQ(shapes["4"], shapes[""]);
    EXPECT_EQ(shapes["1"], shapes[""]);
    // Two printed lines for each of the 12 files, 24 in all. Without this, shapes that were
    // equally empty would pass the comparisons above.
    EXPECT_EQ(shapes[""].size(), 2 * model_files().size());
}

TEST_F(ConcurrentTransfers, ADownloadCutMidwayKeepsWholePiecesAndTheRerunResumesIt) {
    const std::vector<ServedFile> files = model_files();
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    {
        DownloadService service(files, 1);
        // shard-5 has 1500005 bytes, of which 1100000 arrive. That is one whole MiB (1048576) plus
        // 51424 bytes, and the rest of this test expects only the whole MiB to survive.
        service.cut("/w/shard-5.bin", 1100000);
        const RunResult cut = run({"models", "download", "m"}, "4", out);
        EXPECT_EQ(cut.status, 1) << cut.out;
        EXPECT_LE(service.most_in_flight(), 4);
    }
    const fs::path partial = out / "m" / "w" / "shard-5.bin.part";
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_EQ(kept, 1 * MiB);  // whole pieces only
    EXPECT_FALSE(fs::exists(out / "m" / "w" / "shard-5.bin"));

    // The first service went away with its block above, which frees the port for this one. It
    // serves the same files without a cut.
    DownloadService service(files, 1);
    const RunResult rerun = run({"models", "download", "m"}, "4", out);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    expect_downloaded(out, files);
    for (const RecordedRequest& request : service.requests()) {
        if (request.path != CONTENT_PATH) continue;
        const auto range = request.header_values("Range");
        const bool resumed = request.raw_query().find("shard-5") != std::string::npos;
        // With 1048576 bytes kept, the header must read "bytes=1048576-", open at the end. Any
        // other file the rerun asks for must come without a Range header, that is from its
        // beginning.
        EXPECT_EQ(range, resumed ? std::vector<std::string>{fmt::format("bytes={}-", kept)} : std::vector<std::string>{})
            << request.target;
    }
}

TEST_F(ConcurrentTransfers, AFailedFilesRowComesOutInItsPlaceBeforeLaterFiles) {
    // shard-2 and shard-3 start together with shard-1, whose answer breaks off.
    DownloadService service(model_files(), 1);
    // The file has 300001 bytes, so breaking off after 1000 makes it fail early, while its
    // neighbours may still be running or already done.
    service.cut("/w/shard-1.bin", 1000);
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    const RunResult result = run({"models", "download", "m"}, "4", out);
    EXPECT_EQ(result.status, 1) << result.out;
    // The leading newline restricts the match to the row at the start of a line; the "下载: " line
    // holds the same path but not right after a newline.
    const size_t row = result.out.find("\n/w/shard-1.bin: ");
    const size_t later = result.out.find("下载: /w/shard-2.bin");
    ASSERT_NE(row, std::string::npos) << result.out;
    ASSERT_NE(later, std::string::npos) << result.out;
    // Both positions are offsets in the same output, so the smaller one was printed first.
    EXPECT_LT(row, later) << result.out;
}

// A small file's answer is made, written, checked and renamed in one go,
// with several jobs off the loop's thread: what goes wrong there fails the
// run with the same words, status and files as with one job.
TEST_F(ConcurrentTransfers, ASmallFileThatFailsToBeFinishedFailsAsWithOneJob) {
    const std::string small = "/w/shard-1.bin";  // 300001 bytes: less than a piece
    const struct {
        const char* name;
        std::function<void(std::vector<ServedFile>&, const fs::path& out)> arrange;  // before the service starts
        size_t cut_after;         // its answers break off after this many bytes (npos: never)
        std::string error;        // "" to compare only between jobs
        int64_t partial_after;    // -1: no partial file
        bool aside;               // the bytes were moved aside
    } cases[] = {
        {"its target is a folder",
         [](std::vector<ServedFile>&, const fs::path& out) { fs::create_directories(out / "m/w/shard-1.bin/inside"); },
         std::string::npos,
         "Error: FileSystemError: cannot rename 'm/w/shard-1.bin.part' to 'm/w/shard-1.bin': Is a directory\n",
         300001, false},
        {"its bytes are not the listed hash",
         [&small](std::vector<ServedFile>& files, const fs::path&) {
             for (ServedFile& file : files) {
                 if (file.path == small) file.listed_md5 = reference_md5("other bytes");
             }
         },
         std::string::npos, "", -1, true},
        {"its answer breaks off", [](std::vector<ServedFile>&, const fs::path&) {}, 1000, "", 0, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> errors;
        for (const std::string jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + jobs);
            std::vector<ServedFile> files = model_files();
            const fs::path out = work_ / fmt::format("out-{}-{}", &c - cases, jobs);
            fs::create_directories(out);
            c.arrange(files, out);
            DownloadService service(files, 1);
            if (c.cut_after != std::string::npos) service.cut(small, c.cut_after);
            const RunResult result = run({"models", "download", "m"}, jobs, out);
            EXPECT_EQ(result.status, 1) << result.out;
            const fs::path target = out / "m/w/shard-1.bin";
            const fs::path partial = target.string() + ".part";
            if (c.partial_after < 0) {
                EXPECT_FALSE(fs::exists(partial));
            } else {
                ASSERT_TRUE(fs::exists(partial));
                EXPECT_EQ(static_cast<int64_t>(fs::file_size(partial)), c.partial_after);
            }
            EXPECT_EQ(fs::exists(target.string() + ".mismatch"), c.aside);
            if (!c.error.empty()) {
                EXPECT_EQ(result.err, c.error);
            }
            errors[jobs] = result.err;
        }
        EXPECT_EQ(errors["4"], errors["1"]) << c.name;
    }
}

TEST_F(ConcurrentTransfers, BytesAfterAnAnswerNeverBecomeTheNextFileOnAReusedConnection) {
    // Every answer is followed, in the same write, by what looks like the
    // answer to the next request on that connection.
    const std::string forged = raw_answer("200 OK", {}, "FORGED", 6);
    std::vector<ServedFile> files;
    Json listing = Json::array();
    for (int i = 0; i < 12; ++i) {
        // Twelve files for four jobs, so connections would have to serve several files each if
        // they were reused. The lengths run from 5000 to 5011, all different, so swapped files
        // would not go unnoticed.
        files.push_back({fmt::format("/f{}", i), pattern(5000 + static_cast<size_t>(i), i)});
        listing.push_back({{"filePath", files.back().path}, {"fileSize", files.back().bytes.size()}});
    }
    // The lambda refers to `files` and `listing`, which are declared before the server and
    // therefore outlive it.
    RawServer server(LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
        for (const ServedFile& file : files) {
            if (file.path == request.query_value("path")) {
                // The declared length covers the file's bytes only, so the forged answer lies just
                // past the end of the real one.
                return RawReply{{raw_answer("200 OK", {}, file.bytes, file.bytes.size()) + forged}};
            }
        }
        return RawReply{{raw_answer("404 Not Found", {}, "", 0)}};
    });
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    const RunResult result = run({"models", "download", "m"}, "4", out);
    ASSERT_EQ(result.status, 0) << result.err;
    expect_downloaded(out, files);
}

// --- big files in segments ---------------------------------------------

namespace {

// Above the size from which a file comes in segments; 5 segments of 16 MiB.
const std::vector<ServedFile>& files_with_a_big_one() {
    // Built once and shared, because filling 80 MiB for each test would be slow. Callers that want
    // another list must copy it, as the reference is const.
    static const std::vector<ServedFile> files = {
        {"/small-a.txt", pattern(3000, 1)}, {"/big.bin", pattern(80 * MiB, 2)}, {"/small-b.txt", pattern(5000, 3)}};
    return files;
}

// The Range headers of the requests for one top-level file, sorted.
std::vector<std::string> ranges_asked(const DownloadService& service, const std::string& name) {
    std::vector<std::string> ranges;
    // `name` is used as a regular expression, so callers escape its dots. The ending (&|$)
    // matters: without it, "big\.bin" would also match requests for a file called
    // big.bin.part-16777216.
    const std::regex for_file("(^|&)path=%2F" + name + "(&|$)");
    for (const RecordedRequest& request : service.requests()) {
        if (request.path != CONTENT_PATH || !std::regex_search(request.raw_query(), for_file)) continue;
        const auto values = request.header_values("Range");
        // A request without the header is kept as an empty string, so a plain download appears as
        // one empty entry and not as no request at all.
        ranges.push_back(values.empty() ? "" : values[0]);
    }
    // Concurrent requests arrive in no fixed order. Sorting is by text, which agrees with the
    // numeric order here because the nonzero starts in the expected lists all have eight digits.
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// Every file under `root`: what a finished download must leave, nothing else.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Names are relative to the root with directories left out, so the result can be compared
        // with DOWNLOADED as a set; a leftover partial or segment file makes the two differ.
        if (!entry.is_directory()) names.insert(fs::relative(entry.path(), root).string());
    }
    return names;
}

const std::set<std::string> DOWNLOADED = {"m/small-a.txt", "m/big.bin", "m/small-b.txt"};

}  // namespace

// One job fetches the 80 MiB file by a single request without a range, while four jobs split it
// into five ranges. Both ends of a range are included: 0-16777215 is exactly 16 MiB, and the last
// range ends at 83886079, one less than the size. The files and the printed lines must not show
// the difference.
TEST_F(ConcurrentTransfers, ABigFileComesInRangedSegmentsAtOnceAndJoinsByteIdentical) {
    std::map<std::string, std::vector<std::string>> shapes;
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("jobs " + jobs);
        // With four jobs the server answers no content request before three
        // are in, so whether they go out together is never a matter of time.
        DownloadService service(files_with_a_big_one(), jobs == "4" ? 3 : 1);
        const fs::path out = work_ / ("out-" + jobs);
        fs::create_directories(out);
        const RunResult result = run({"models", "download", "m"}, jobs, out);
        ASSERT_EQ(result.status, 0) << result.err;
        expect_downloaded(out, files_with_a_big_one());
        EXPECT_EQ(files_under(out), DOWNLOADED);
        const std::vector<std::string> expected =
            jobs == "1" ? std::vector<std::string>{""}
                        : std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431",
                                                   "bytes=33554432-50331647", "bytes=50331648-67108863",
                                                   "bytes=67108864-83886079"};
        EXPECT_EQ(ranges_asked(service, "big\\.bin"), expected);
        if (jobs == "4") {
            EXPECT_GE(service.most_in_flight(), 3);  // three segments go out together
            EXPECT_LE(service.most_in_flight(), 4);
        } else {
            EXPECT_EQ(service.most_in_flight(), 1);
        }
        shapes[jobs] = printed_shape(result.out);
    }
    EXPECT_EQ(shapes["4"], shapes["1"]);
}

// With a ramp the loopback never outlasts, the first segment ends within
// it and two more run as a probe; whether the rest then comes in its
// segments or by one request onto the partial file depends on how fast the
// two went, so either is taken, but nothing else: the file is whole and
// byte-identical, no segment file is left and no byte is asked twice.
TEST_F(ConcurrentTransfers, ABigFileWithARampProbesWithTwoSegmentsThenTakesTheRestInSegmentsOrByOneRequest) {
    DownloadService service(files_with_a_big_one(), 1);
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    RunOptions options;
    options.home = home_.path();
    options.cwd = out;
    options.env["TARVIK_JOBS"] = "4";
    options.env["TARVIK_TEST_SEGMENT_RAMP_MS"] = "600000";
    const RunResult result = run_tarvik({"models", "download", "m", "--debug", "local"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    expect_downloaded(out, files_with_a_big_one());
    EXPECT_EQ(files_under(out), DOWNLOADED);
    const std::vector<std::string> probes = {"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-50331647"};
    std::vector<std::string> one_stream = probes;
    one_stream.push_back("bytes=50331648-");
    std::vector<std::string> in_segments = probes;
    in_segments.insert(in_segments.end(), {"bytes=50331648-67108863", "bytes=67108864-83886079"});
    const std::vector<std::string> asked = ranges_asked(service, "big\\.bin");
    EXPECT_TRUE(asked == one_stream || asked == in_segments) << testing::PrintToString(asked);
}

TEST_F(ConcurrentTransfers, AnInterruptedSegmentedDownloadResumesEachSegmentWhereItStopped) {
    struct Case {
        std::string rerun_jobs;
        std::vector<std::string> ranges;  // asked for big.bin by the rerun
    };
    // The first run gets the first segment whole and 5 MiB of each other one:
    // the second segment's bytes continue the partial file and are joined
    // onto it, the others resume from their own files.
    // Whatever the rerun's jobs, no byte a segment file holds is asked again.
    const std::vector<std::string> missing = {"bytes=22020096-33554431", "bytes=38797312-50331647",
                                              "bytes=55574528-67108863", "bytes=72351744-83886079"};
    // Both cases expect the same four ranges. A fresh run with one job would ask for the file in a
    // single request, but with segment files on disk it has to carry on from them.
    const std::vector<Case> cases = {{"4", missing}, {"1", missing}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rerun with jobs " + c.rerun_jobs);
        const fs::path out = work_ / ("out-" + c.rerun_jobs);
        fs::create_directories(out);
        {
            DownloadService service(files_with_a_big_one(), 1);
            // The starting point 1 spares the segment that begins at byte 0. Of the others 5243880
            // bytes are sent and 5242880 kept, so the second resumes at 16777216 + 5242880 =
            // 22020096, the third at 38797312, the fourth at 55574528 and the fifth at 72351744.
            service.cut("/big.bin", 5 * MiB + 1000, 1);  // each later segment's answer stops after 5 MiB and a bit
            // Eight jobs: every segment is under way before the first cut.
            const RunResult cut = run({"models", "download", "m"}, "8", out);
            EXPECT_EQ(cut.status, 1) << cut.out;
            // The text tells the user that running the same command again continues from the point
            // of interruption, which the second half of the test then does.
            EXPECT_NE(cut.err.find("再次运行同一命令即可从中断处继续"), std::string::npos) << cut.err;
        }
        EXPECT_FALSE(fs::exists(out / "m" / "big.bin"));
        // The partial file holds just the first segment at this point; the 5 MiB of the second are
        // still in a file of their own, named after the byte it starts from.
        EXPECT_EQ(fs::file_size(out / "m" / "big.bin.part"), 16 * MiB);
        for (const char* name : {"big.bin.part-16777216", "big.bin.part-33554432", "big.bin.part-67108864"}) {
            ASSERT_TRUE(fs::exists(out / "m" / name)) << name;
            EXPECT_EQ(fs::file_size(out / "m" / name), 5 * MiB) << name;  // whole pieces only
        }

        DownloadService service(files_with_a_big_one(), 1);
        const RunResult rerun = run({"models", "download", "m"}, c.rerun_jobs, out);
        ASSERT_EQ(rerun.status, 0) << rerun.err;
        expect_downloaded(out, files_with_a_big_one());
        EXPECT_EQ(files_under(out), DOWNLOADED);
        // Byte 0 to 16777215 must not be in the list, since the first segment was complete.
        EXPECT_EQ(ranges_asked(service, "big\\.bin"), c.ranges);
    }
}

TEST_F(ConcurrentTransfers, AServiceWithoutRangesGivesABigFileByOneRequestAndLeavesNoSegmentFiles) {
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    {
        DownloadService service(files_with_a_big_one(), 1);
        // Leaves 2 MiB of each later segment that was under way, so the rerun starts with segment
        // files it will have no use for.
        service.cut("/big.bin", 2 * MiB + 1000, 1);
        const RunResult cut = run({"models", "download", "m"}, "8", out);
        EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    }
    // Makes sure the first run did leave a segment file, as otherwise the check that none remains
    // would prove nothing.
    ASSERT_TRUE(fs::exists(out / "m" / "big.bin.part-33554432"));
    DownloadService service(files_with_a_big_one(), 1);
    service.serve_ranges(false);
    const RunResult rerun = run({"models", "download", "m"}, "4", out);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    expect_downloaded(out, files_with_a_big_one());
    EXPECT_EQ(files_under(out), DOWNLOADED);
    // The partial file ends at 16 MiB and the second segment holds 2 MiB, so the first missing
    // byte is 16777216 + 2097152 = 18874368. The service answers this one request with the whole
    // file, and a single entry in the list means the client used that answer without asking again.
    EXPECT_EQ(ranges_asked(service, "big\\.bin"), std::vector<std::string>{"bytes=18874368-33554431"});
}

TEST_F(ConcurrentTransfers, SegmentFilesAreNeverReachedThroughALinkNorTakenFromAListedFile) {
    {
        SCOPED_TRACE("a link planted as a segment file");
        const fs::path out = work_ / "linked";
        fs::create_directories(out / "m");
        write_file(work_ / "precious", "keep me");
        // The first 16 MiB with the right content, because pattern(16 MiB, 2) is the beginning of
        // pattern(80 MiB, 2). The next segment is then the one whose file name is taken by the
        // link.
        write_file(out / "m" / "big.bin.part", pattern(16 * MiB, 2));
        fs::create_symlink(work_ / "precious", out / "m" / "big.bin.part-16777216");
        DownloadService service(files_with_a_big_one(), 1);
        const RunResult result = run({"models", "download", "m"}, "4", out);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << result.err;
        // The file behind the link must be neither written nor truncated, even though the run
        // fails.
        EXPECT_EQ(read_file(work_ / "precious"), "keep me");
        EXPECT_FALSE(fs::exists(out / "m" / "big.bin"));
    }
    {
        SCOPED_TRACE("a listed file named like a segment file");
        std::vector<ServedFile> files = files_with_a_big_one();  // a copy
        // The name equals that of the second segment's file, so segments of big.bin would collide
        // with a file that is itself to be downloaded.
        files.push_back({"/big.bin.part-16777216", pattern(7000, 9)});
        const fs::path out = work_ / "listed";
        fs::create_directories(out);
        DownloadService service(files, 1);
        const RunResult result = run({"models", "download", "m"}, "4", out);
        ASSERT_EQ(result.status, 0) << result.err;
        expect_downloaded(out, files);
        EXPECT_EQ(ranges_asked(service, "big\\.bin"), std::vector<std::string>{""});  // one request, no segments
    }
}

TEST_F(ConcurrentTransfers, ASegmentAnsweredWithOtherBytesThanAskedIsRefusedBeforeAnyReachesItsFile) {
    // The first segment is answered as asked; every later one as the case says.
    const int64_t size = 80 * MiB;
    // What the first segment should contain, so that it succeeds and the failure comes from a
    // later one.
    const std::string first = pattern(16 * MiB, 2);
    // Made with another seed, so these bytes can be told from the real ones, and 4096 bytes longer
    // than a segment, for the case that sends too much.
    const std::string other = pattern(16 * MiB + 4096, 5);
    struct Case {
        const char* name;
        std::function<std::string(int64_t from, int64_t last)> answer;
        bool written = false;  // the answer's first bytes may reach the segment's file
    };
    const std::vector<Case> cases = {
        {"a range from another byte",
         [&](int64_t from, int64_t last) {
             // The body has the length asked for and only the header is off. For 16777216-33554431
             // it claims 17825792-34603007, one MiB further on.
             return raw_answer("206 Partial Content",
                               {fmt::format("Content-Range: bytes {}-{}/{}", from + MiB, last + MiB, size)},
                               other.substr(0, static_cast<size_t>(last - from + 1)), last - from + 1);
         }},
        {"a range of a file of another size",
         [&](int64_t from, int64_t last) {
             // The offsets are as asked, but the total is 83886081 where the listing says
             // 83886080, so the segment would belong to another version of the file.
             return raw_answer("206 Partial Content", {fmt::format("Content-Range: bytes {}-{}/{}", from, last, size + 1)},
                               other.substr(0, static_cast<size_t>(last - from + 1)), last - from + 1);
         }},
        {"the whole file to a range", [&](int64_t, int64_t) { return raw_answer("200 OK", {}, other, other.size()); }},
        {"more bytes than the range holds",
         [&](int64_t from, int64_t last) {
             // The header is what was asked for while the body declares 16781312 bytes for a range
             // of 16777216. Nothing looks wrong until bytes flow, which is why this case allows
             // some to be written.
             return raw_answer("206 Partial Content", {fmt::format("Content-Range: bytes {}-{}/{}", from, last, size)},
                               other, other.size());
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json listing = Json::array({{{"filePath", "/big.bin"}, {"fileSize", size}}});
        // Built anew for each case. It captures `c` and `listing` by reference, which both outlive
        // it within the loop body.
        RawServer server(LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
            const std::string range = request.header("Range");
            const auto dash = range.find('-');
            // For "bytes=16777216-33554431" the dash is at index 14, so 14 - 6 = 8 digits are
            // read. Both ends must be present; stoll throws on an open or absent range.
            const int64_t from = std::stoll(range.substr(6, dash - 6));
            const int64_t last = std::stoll(range.substr(dash + 1));
            // Here `last` is expected to be 16777215, so that the header agrees with the 16 MiB
            // body in `first`.
            if (from == 0) {
                return RawReply{{raw_answer("206 Partial Content",
                                            {fmt::format("Content-Range: bytes 0-{}/{}", last, size)}, first,
                                            first.size())}};
            }
            return RawReply{{c.answer(from, last)}, 0, true};
        });
        const fs::path out = work_ / c.name;
        fs::create_directories(out);
        const RunResult result = run({"models", "download", "m"}, "8", out);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_FALSE(fs::exists(out / "m" / "big.bin"));
        // Only bytes at their own offsets are kept: the first segment, and
        // of a later one at most the whole pieces that fit its range.
        for (const auto& entry : fs::directory_iterator(out / "m")) {
            // A partial file must equal the first segment exactly, so nothing from a refused
            // answer may have been joined onto it. Anything else in the directory has to be a
            // segment file, and only in the case that permits one.
            const std::string name = entry.path().filename().string();
            if (name == "big.bin.part") {
                EXPECT_EQ(read_file(entry.path()), first);
                continue;
            }
            ASSERT_EQ(name.rfind("big.bin.part-", 0), 0u) << name;
            EXPECT_TRUE(c.written) << name;
            EXPECT_LE(fs::file_size(entry.path()), 16 * MiB) << name;
            // What was written must be the beginning of the answer; the limit above shows that the
            // surplus 4096 bytes were left out.
            EXPECT_EQ(read_file(entry.path()), other.substr(0, fs::file_size(entry.path()))) << name;
        }
        // The failure says which file it was, and calls kept only a file
        // that is there.
        EXPECT_NE(result.err.find("file '/big.bin'"), std::string::npos) << result.err;
        // A named object because the iterators below keep a pointer to it. The capture is the
        // quoted file name, looked up relative to the directory the program ran in.
        const std::regex kept("'([^']*)' is kept");
        for (auto it = std::sregex_iterator(result.err.begin(), result.err.end(), kept); it != std::sregex_iterator();
             ++it) {
            EXPECT_TRUE(fs::exists(out / (*it)[1].str())) << result.err;
        }
    }
}

// --- uploads -----------------------------------------------------------

namespace {

struct LocalUpload {
    std::string name;
    std::string bytes;
};

// With 1 MiB parts these give 4, 2, 1 and 5 parts for a, b, c and e, 12 in all. They cover a short
// last part, an exact multiple, an empty file and a last part of a single byte; d.bin is the one
// the service reports as already known.
std::vector<LocalUpload> upload_files() {
    return {{"a.bin", pattern(3 * MiB + 5000, 1)},
            {"b.bin", pattern(2 * MiB, 2)},
            {"c.txt", ""},
            {"d.bin", pattern(600000, 4)},
            {"e.bin", pattern(4 * MiB + 1, 5)}};
}

// A service that keeps the parts it receives and answers a session with
// what it already holds, like the real one.
class UploadService {
public:
    explicit UploadService(int gather) : in_flight_(gather), server_(LOCAL_PORT) {
        server_.on("POST", SESSIONS, [this](const httplib::Request& req, httplib::Response& res) {
            const Json request = Json::parse(req.body);
            Json plan = Json::array();
            // Sessions read the stored parts while PUT handlers may add to them, so the plan is
            // made under the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Json& file : request["files"]) {
                // The request names files without a leading slash and the plan adds one. Keys in
                // parts_ and sent_ use the form without it.
                const std::string path = file["path"];
                const int64_t size = file["size"];
                if (path == "up/d.bin") {
                    plan.push_back({{"action", "reuse"}, {"path", "/" + path}});
                    continue;
                }
                const int64_t chunk = request["chunkSize"];
                // Rounds up: 3150728 bytes in parts of 1048576 give 4, and 2097152 give exactly 2.
                // An empty file still counts as one part, where the formula alone would say 0.
                const int64_t count = size == 0 ? 1 : (size + chunk - 1) / chunk;
                Json held = Json::array();
                // The keys are sorted by path and then number, so the held parts are listed in
                // ascending order. After an interrupted run this list tells the client what it
                // need not send.
                for (const auto& [key, body] : parts_) {
                    if (key.first == path) held.push_back(key.second);
                }
                plan.push_back({{"action", "upload"}, {"path", "/" + path}, {"fileId", path_id(path)},
                                {"partCount", count}, {"uploadedParts", held}});
            }
            res.set_content(envelope({{"sessionId", "S"}, {"files", plan}}), "application/json");
        });
        server_.on("PUT", PARTS, [this](const httplib::Request& req, httplib::Response& res) {
            // Must come before mutex_ is taken. A request waiting at the gate with that lock held
            // would block the session, completion and other PUT handlers that need it.
            in_flight_.enter();
            std::smatch m;
            // The match results point into this string, so it has to live as long as `m` is used.
            const std::string target = req.path;
            std::regex_match(target, m, std::regex(PARTS));
            const std::string path = id_path(m[1]);
            const int number = std::stoi(m[2]);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A refused part is neither stored nor counted, so sent() lists accepted parts
                // only and the next session reports this one as not held.
                if (path == refused_path_ && number == refused_part_) {
                    res.status = 500;
                    res.set_content("{}", "application/json");
                } else {
                    parts_[{path, number}] = req.body;
                    // The body is overwritten when a part comes twice, so only this counter
                    // reveals a part that was sent more than once.
                    ++sent_[{path, number}];
                    res.set_content(envelope(nullptr), "application/json");
                }
            }
            in_flight_.leave();
        });
        server_.on("POST", COMPLETE, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++completions_;
            res.set_content(envelope({{"status", "done"}}), "application/json");
        });
    }

    // Remembers a single part. A second call replaces the first, which is how a test lifts the
    // refusal.
    void refuse(const std::string& path, int part) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_path_ = path;
        refused_part_ = part;
    }

    /// A file as the service can put it together from its parts.
    std::string assembled(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        // Part numbers are compared as integers, so the parts are joined in their true order, with
        // 10 after 9. A missing part is simply left out, and the digest comparison in the tests
        // brings it to light.
        for (const auto& [key, body] : parts_) {
            if (key.first == path) out += body;
        }
        return out;
    }
    std::map<std::pair<std::string, int>, int> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Clears the counters but not the stored parts, so a rerun is counted from zero against a
    // service that still remembers the first run.
    void forget_sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }
    int completions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }
    int most_in_flight() const { return in_flight_.most(); }

private:
    // Turns "up/a.bin" into "up~a.bin", since an id with a slash would not match PARTS. id_path
    // reverses it, so the names used in these tests must not contain a tilde themselves.
    static std::string path_id(const std::string& path) { return std::regex_replace(path, std::regex("/"), "~"); }
    static std::string id_path(const std::string& id) { return std::regex_replace(id, std::regex("~"), "/"); }

    InFlight in_flight_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::string> parts_;
    std::map<std::pair<std::string, int>, int> sent_;
    int completions_ = 0;
    std::string refused_path_;
    int refused_part_ = 0;
    TestServer server_;  // last: stopped before the rest goes
};

}  // namespace

TEST_F(ConcurrentTransfers, UploadsSendTheSamePartsAndLinesWithOneOrFourJobs) {
    const fs::path dir = work_ / "up";
    fs::create_directories(dir);
    for (const LocalUpload& file : upload_files()) write_file(dir / file.name, file.bytes);

    std::map<std::string, std::vector<std::string>> shapes;
    for (const auto& [jobs, gather] : std::vector<std::pair<std::string, int>>{{"1", 1}, {"4", 4}}) {
        SCOPED_TRACE("jobs " + jobs);
        // Each round needs an empty service; with the parts of the first round still there, the
        // second would have nothing to send.
        UploadService service(gather);
        const RunResult result = run({"models", "upload", "m", dir.string(), "-c", "1048576"}, jobs, work_.path());
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(service.completions(), 1);
        EXPECT_EQ(service.most_in_flight(), jobs == "4" ? 4 : 1);
        for (const LocalUpload& file : upload_files()) {
            if (file.name == "d.bin") continue;  // reused
            EXPECT_EQ(reference_md5(service.assembled("up/" + file.name)), reference_md5(file.bytes)) << file.name;
        }
        // Together with the digests this shows that the parts are complete and that none was sent
        // twice.
        for (const auto& [part, times] : service.sent()) EXPECT_EQ(times, 1) << part.first << " " << part.second;
        shapes[jobs] = printed_shape(result.out);
    }
    EXPECT_EQ(shapes["4"], shapes["1"]);
}

TEST_F(ConcurrentTransfers, ARefusedPartStopsTheUploadAndTheRerunSendsOnlyWhatIsMissing) {
    const fs::path dir = work_ / "up";
    fs::create_directories(dir);
    for (const LocalUpload& file : upload_files()) write_file(dir / file.name, file.bytes);

    // Used for both runs, unlike the download tests: the parts it holds are the state from which
    // the rerun continues. Gathering 1 keeps the gate open, as the number of parts sent before the
    // refusal is not fixed.
    UploadService service(1);
    service.refuse("up/b.bin", 2);
    const RunResult refused = run({"models", "upload", "m", dir.string(), "-c", "1048576"}, "4", work_.path());
    EXPECT_EQ(refused.status, 1) << refused.out;
    // A session with a missing part must not be completed.
    EXPECT_EQ(service.completions(), 0);
    EXPECT_LE(service.most_in_flight(), 4);
    // A copy, so forget_sent() below does not empty it.
    const auto before = service.sent();
    EXPECT_EQ(before.count({"up/b.bin", 2}), 0u);

    // Takes the refusal off part 2 of b.bin, so the same part can succeed this time.
    service.refuse("", 0);
    service.forget_sent();
    const RunResult rerun = run({"models", "upload", "m", dir.string(), "-c", "1048576"}, "4", work_.path());
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(service.completions(), 1);
    for (const auto& [part, times] : service.sent()) {
        EXPECT_EQ(times, 1);
        // Whatever the first run got accepted must not be sent again, however many parts that was.
        EXPECT_EQ(before.count(part), 0u) << "sent again: " << part.first << " " << part.second;
    }
    EXPECT_EQ(service.sent().count({"up/b.bin", 2}), 1u);
    for (const LocalUpload& file : upload_files()) {
        if (file.name == "d.bin") continue;
        EXPECT_EQ(reference_md5(service.assembled("up/" + file.name)), reference_md5(file.bytes)) << file.name;
    }
}

// --- the setting -------------------------------------------------------

TEST_F(ConcurrentTransfers, AnUnusableJobsValueStopsUploadAndDownloadBeforeAnyRequest) {
    const fs::path dir = work_ / "up";
    fs::create_directories(dir);
    write_file(dir / "a.bin", "abc");
    struct Case {
        std::string variable;     // "" leaves TARVIK_JOBS unset
        std::string conf_jobs;    // the line "jobs=..." when not "-"
        std::string shown;        // what the message quotes
        std::string source;       // where it says the value came from
    };
    // Covers values just outside the limits (0 and 33), one too large for a 64-bit integer, and
    // spellings that a lenient parser such as stoi would take: " 4", "+4" and the leading 4 of
    // "4.0". The last rows do the same for the configuration file, including a key with nothing
    // after it.
    const std::vector<Case> cases = {
        {"0", "-", "\"0\"", "TARVIK_JOBS"},
        {"33", "-", "\"33\"", "TARVIK_JOBS"},
        {"-1", "-", "\"-1\"", "TARVIK_JOBS"},
        {"four", "-", "\"four\"", "TARVIK_JOBS"},
        {"4.0", "-", "\"4.0\"", "TARVIK_JOBS"},
        {"+4", "-", "\"+4\"", "TARVIK_JOBS"},
        {"0x4", "-", "\"0x4\"", "TARVIK_JOBS"},
        {" 4", "-", "\" 4\"", "TARVIK_JOBS"},
        {"99999999999999999999", "-", "\"99999999999999999999\"", "TARVIK_JOBS"},
        {"x", "4", "\"x\"", "TARVIK_JOBS"},  // the variable wins over the file
        {"", "0", "\"0\"", "'jobs' in"},
        {"", "100", "\"100\"", "'jobs' in"},
        {"", "", "\"\"", "'jobs' in"},
        {"", "eight", "\"eight\"", "'jobs' in"},
    };
    // One server for the whole table. Its recorded requests add up, so the check after each case
    // fails from the first case that lets a request out.
    TestServer server(LOCAL_PORT);
    server.on_json("GET", LIST_PATH, envelope(Json::array({{{"filePath", "/a"}, {"fileSize", 1}}})));
    for (const Case& c : cases) {
        SCOPED_TRACE("variable '" + c.variable + "', file '" + c.conf_jobs + "'");
        // Rewritten for each case, so no setting carries over. A "-" leaves the line out, while an
        // empty conf_jobs writes "jobs=" and tests an empty value.
        write_server_conf(home_.path(), TEST_SERVER_CONF + (c.conf_jobs == "-" ? "" : "jobs=" + c.conf_jobs + "\n"));
        // Both commands must refuse the value in the same way; the upload gets a real directory so
        // that the setting is the only thing wrong.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"models", "download", "m"}, {"models", "upload", "m", dir.string()}}) {
            RunOptions options;
            options.home = home_.path();
            options.cwd = work_.path();
            if (!c.variable.empty()) options.env["TARVIK_JOBS"] = c.variable;
            std::vector<std::string> full = args;
            full.insert(full.end(), {"--debug", "local"});
            const RunResult result = run_tarvik(full, options);
            EXPECT_EQ(result.status, 1) << args[1] << ": " << result.out << result.err;
            EXPECT_NE(result.err.find("invalid number of concurrent transfers: " + c.shown), std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(c.source), std::string::npos) << result.err;
        }
        EXPECT_TRUE(server.requests().empty());
    }
}

// Under a cap the transfers pause and go on again, several at once: the
// files and parts come out the same.
TEST_F(ConcurrentTransfers, ARateCapLeavesTheSameFilesAndParts) {
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("jobs " + jobs);
        const int gather = jobs == "4" ? 4 : 1;
        {
            DownloadService service(model_files(), gather);
            const fs::path out = work_ / ("capped-" + jobs);
            fs::create_directories(out);
            const RunResult result = run({"models", "download", "m"}, jobs, out, {{"TARVIK_MAX_RATE", "40M"}});
            ASSERT_EQ(result.status, 0) << result.err;
            expect_downloaded(out, model_files());
            EXPECT_EQ(service.most_in_flight(), gather);
        }
        const fs::path dir = work_ / "up";
        fs::create_directories(dir);
        for (const LocalUpload& file : upload_files()) write_file(dir / file.name, file.bytes);
        UploadService service(gather);
        const RunResult result = run({"models", "upload", "m", dir.string(), "-c", "1048576"}, jobs, work_.path(),
                                     {{"TARVIK_MAX_RATE", "20Mi"}});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(service.completions(), 1);
        for (const LocalUpload& file : upload_files()) {
            if (file.name == "d.bin") continue;  // reused
            EXPECT_EQ(reference_md5(service.assembled("up/" + file.name)), reference_md5(file.bytes)) << file.name;
        }
        for (const auto& [part, times] : service.sent()) EXPECT_EQ(times, 1) << part.first << " " << part.second;
    }
}

TEST_F(ConcurrentTransfers, AnUnusableRateCapStopsUploadAndDownloadBeforeAnyRequest) {
    const fs::path dir = work_ / "up";
    fs::create_directories(dir);
    write_file(dir / "a.bin", "abc");
    TestServer server(LOCAL_PORT);
    server.on_json("GET", LIST_PATH, envelope(Json::array({{{"filePath", "/a"}, {"fileSize", 1}}})));
    for (const std::string value : {"0", "0.5", "fast", "50MB", "50 M", "-1M", "1e6", ".5M", "50m", "5.M"}) {
        SCOPED_TRACE(value);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"models", "download", "m"}, {"models", "upload", "m", dir.string()}}) {
            const RunResult result = run(args, "", work_.path(), {{"TARVIK_MAX_RATE", value}});
            EXPECT_EQ(result.status, 1) << args[1] << ": " << result.out << result.err;
            EXPECT_NE(result.err.find("速率上限无效 / invalid rate cap: \"" + value +
                                      "\" from the environment variable TARVIK_MAX_RATE"),
                      std::string::npos)
                << result.err;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConcurrentTransfers, JobsFromTheFileOrTheVariableAreUsedWithinTheirBounds) {
    struct Case {
        std::string variable;
        std::string conf_jobs;
        int expected;
    };
    // The variable wins in both directions, 2 over 3 and 1 over 4. "04" is read as 4, and 32 is
    // the largest value accepted, as 33 is refused in the test above. For 32 the last number is
    // only how many requests the server gathers.
    for (const Case& c : std::vector<Case>{{"", "3", 3}, {"2", "3", 2}, {"32", "-", 4}, {"", "04", 4}, {"1", "4", 1}}) {
        SCOPED_TRACE("variable '" + c.variable + "', file '" + c.conf_jobs + "'");
        write_server_conf(home_.path(), TEST_SERVER_CONF + (c.conf_jobs == "-" ? "" : "jobs=" + c.conf_jobs + "\n"));
        // Eight files, the server gathering `expected` requests: more never arrive at once.
        std::vector<ServedFile> files;
        // Eight small files, more than any gathering target in the table, so the gate can open
        // without running into its time limit.
        for (int i = 0; i < 8; ++i) files.push_back({fmt::format("/f{}", i), pattern(1000, i)});
        DownloadService service(files, c.expected);
        const fs::path out = work_ / fmt::format("out-{}-{}", c.variable, c.conf_jobs);
        fs::create_directories(out);
        RunOptions options;
        options.home = home_.path();
        options.cwd = out;
        if (!c.variable.empty()) options.env["TARVIK_JOBS"] = c.variable;
        const RunResult result = run_tarvik({"models", "download", "m", "--debug", "local"}, options);
        ASSERT_EQ(result.status, 0) << result.err;
        // With 32 allowed, eight files give at most eight at once (four are gathered).
        if (c.variable == "32") {
            EXPECT_GE(service.most_in_flight(), 4);
            EXPECT_LE(service.most_in_flight(), 8);
        } else {
            // The gate proves that this many requests came together, and the peak proves that
            // there were not more.
            EXPECT_EQ(service.most_in_flight(), c.expected);
        }
        expect_downloaded(out, files);
    }
}
