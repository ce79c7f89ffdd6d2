// models download against a local service: where files land, what is
// refused, resuming after a cut, and what is printed in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/text_checks.hpp"
#include "support/test_server.hpp"

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr size_t MiB = 1048576;
const std::string LIST_PATH = api_path("/models/qwen-asr/files");
const std::string CONTENT_PATH = api_path("/models/qwen-asr/files/content");

// The value of a byte depends only on its position and the seed, so a shorter pattern is a prefix
// of a longer one with the same seed. The i * 31 term alone repeats every 256 bytes; i / 7919 adds
// one more every 7919 bytes, so blocks swapped or written at a wrong offset such as 1 MiB show up.
// The whole sequence recurs only after 7919 * 256 = 2027264 bytes.
std::string pattern_bytes(size_t size, int seed = 1) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed + i / 7919) & 0xFF);
    return out;
}

/// How the service answers one file's content request.
enum class Answer { Honour, WholeFile, Refuse404, Unsatisfiable };

// Directories are listed as well as files, so a comparison with this result also catches a folder
// left behind. The paths are relative to root, and an empty root gives an empty vector.
std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found.push_back(fs::relative(entry.path(), root));
    }
    // Directory iteration has no specified order; sorting lets callers compare with a literal
    // list.
    std::sort(found.begin(), found.end());
    return found;
}

// A test fills the listing and the contents, runs the binary with download(), then looks at the
// exit status, the two output streams, the working directory and the recorded requests. The two
// handlers read the listing and contents at request time, so a test may change them between runs
// without registering anything again.
class DownloadCommand : public ::testing::Test {
protected:
    DownloadCommand() : lock_(LOCAL_PORT), server_(LOCAL_PORT) {
        write_server_conf(home_.path(), TEST_SERVER_CONF);
        // The handlers can run on a different thread from the test body, hence the mutex around
        // listing_. The whole listing is returned whatever the query asks for, so any narrowing
        // seen in a test is the binary's own work.
        server_.on("GET", LIST_PATH, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(mutex_);
            res.set_content(Json{{"code", 0}, {"message", "ok"}, {"data", listing_}}.dump(), "application/json");
        });
        server_.on("GET", CONTENT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            answer_content(req, res);
        });
    }

    // Replaces the whole listing. A null value is accepted too and is then sent as a null "data".
    void list(Json records) {
        std::lock_guard<std::mutex> guard(mutex_);
        listing_ = std::move(records);
    }
    // The key is the path as listed, leading slash included, because the handler looks up the
    // "path" query parameter unchanged. A second call for the same path replaces bytes, answer and
    // cut together, so leaving out cut_after removes an earlier cut. A path that was not
    // registered is answered with 404.
    void content(const std::string& path, std::string bytes, Answer answer = Answer::Honour,
                 size_t cut_after = std::string::npos) {
        std::lock_guard<std::mutex> guard(mutex_);
        files_[path] = Served{std::move(bytes), answer, cut_after};
    }

    // The extra arguments go between the model and the closing options: {"weights", "-o", "out"}
    // runs "models download qwen-asr weights -o out --debug local". The process starts in cwd_, so
    // relative outputs land there, while the configuration is kept apart in home_ and does not
    // appear in files_under(cwd_).
    RunResult download(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args{"models", "download", "qwen-asr"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, RunOptions{home_.path(), std::move(env), cwd_.path(), {}});
    }

    // Counts content requests alone, since the listing request has another path. The result is a
    // snapshot covering every run since the last clear_requests(), so a test that runs the binary
    // twice clears in between if it wants the second run's requests only.
    std::vector<RecordedRequest> content_requests() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server_.requests()) {
            if (request.path == CONTENT_PATH) found.push_back(request);
        }
        return found;
    }

    struct Served {
        std::string bytes;
        Answer answer = Answer::Honour;
        size_t cut_after = std::string::npos;
    };

    // cpp-httplib slices bodies by the request's Range on its own; this
    // handler answers ranges itself, so its parsed ranges are dropped.
    void answer_content(const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        // The entry is copied while the lock is held and the answer is sent after it is released,
        // so sending a large body does not hold up a test or another request that needs the mutex.
        Served served;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto found = files_.find(req.get_param_value("path"));
            if (found == files_.end()) {
                res.status = 404;
                return;
            }
            served = found->second;
        }
        if (served.answer == Answer::Refuse404) {
            res.status = 404;
            res.set_content("{\"code\":404,\"message\":\"missing\"}", "application/json");
            return;
        }
        const std::string& bytes = served.bytes;
        size_t start = 0;
        res.status = 200;
        const std::string range = req.get_header_value("Range");
        // WholeFile skips this branch and so answers a ranged request with 200 and every byte from
        // 0, as a service without range support would.
        if (!range.empty() && served.answer != Answer::WholeFile) {
            // substr(6) drops "bytes=" and stoull stops at the dash, so "bytes=2097152-" gives
            // 2097152. An end position after the dash is not read: this handler's ranges run to
            // the end of the file.
            start = std::stoull(range.substr(6));
            if (start >= bytes.size() || served.answer == Answer::Unsatisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
                return;
            }
            res.status = 206;
            // The end position is inclusive, hence size - 1: with 3145851 bytes and start 2097152
            // the header reads "bytes 2097152-3145850/3145851".
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(bytes.size() - 1) + "/" +
                                                std::to_string(bytes.size()));
        }
        send_body_cut_after(res, bytes.substr(start), served.cut_after);
    }

    // Members are built in this order and destroyed in reverse, so the port lock is taken before
    // the server starts and is given up only after the server is gone. Keep lock_ ahead of
    // server_.
    PortLock lock_;
    TestServer server_;
    TempDir home_;
    TempDir cwd_;
    std::mutex mutex_;
    Json listing_ = Json::array();
    std::map<std::string, Served> files_;
};

// Without a size the "fileSize" key is left out altogether, which is a different listing from one
// with a null value; tests that need null build the record themselves.
Json record(const std::string& path, std::optional<size_t> size) {
    Json entry{{"filePath", path}};
    if (size) entry["fileSize"] = *size;
    return entry;
}

}  // namespace

// Each case is a full run in an emptied working directory, checked three ways: the bytes of every
// target, the line printed for it, and the complete tree left behind.
TEST_F(DownloadCommand, FilesLandWhereTheRequestAndOutputSay) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> listed;
        std::vector<std::string> existing_dirs;
        std::vector<std::string> landed;  // relative to the working directory, in listing order
    };
    // A request that names a folder or the whole model keeps the listed paths under "qwen-asr".
    // One exactly named file drops its own folders: it goes into the output if that is an existing
    // directory or ends in a slash, and otherwise the output is its new file name.
    const Case cases[] = {
        {"whole model", {}, {"/config.json", "/weights/a.bin"}, {}, {"qwen-asr/config.json", "qwen-asr/weights/a.bin"}},
        {"directory", {"weights", "-o", "out"}, {"/weights/a.bin", "/weights/b.bin"}, {},
         {"out/qwen-asr/weights/a.bin", "out/qwen-asr/weights/b.bin"}},
        {"exact file into the current directory", {"config.json"}, {"/config.json"}, {}, {"config.json"}},
        {"exact file into an existing directory", {"configs/config.json", "-o", "dl"}, {"/configs/config.json"},
         {"dl"}, {"dl/config.json"}},
        {"exact file into dl/", {"configs/config.json", "-o", "dl/"}, {"/configs/config.json"}, {},
         {"dl/config.json"}},
        {"exact file onto a file name", {"configs/config.json", "--output", "my.json"}, {"/configs/config.json"}, {},
         {"my.json"}},
    };
    // The seed keeps growing across the cases, so two files differ in both content and length (the
    // first has 2097152 + 999 + 1 = 2098152 bytes), and a file mixed up with another cannot pass.
    int seed = 0;
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(cwd_.path())) fs::remove_all(entry.path());
        for (const auto& dir : c.existing_dirs) fs::create_directories(cwd_ / dir);
        Json records = Json::array();
        std::vector<std::string> contents;
        for (const auto& path : c.listed) {
            ++seed;
            contents.push_back(pattern_bytes(2 * MiB + 999 + seed, seed));
            records.push_back(record(path, contents.back().size()));
            content(path, contents.back());
        }
        list(records);

        const RunResult result = download(c.args);
        ASSERT_EQ(result.status, 0) << c.name << "\n" << result.err;
        for (size_t i = 0; i < c.listed.size(); ++i) {
            EXPECT_EQ(read_file(cwd_ / c.landed[i]), contents[i]) << c.name;
            EXPECT_FALSE(fs::exists(cwd_ / (c.landed[i] + ".part"))) << c.name;
            EXPECT_NE(result.out.find("下载: " + c.listed[i] + " -> " + c.landed[i] + "\n"), std::string::npos)
                << c.name << "\n" << result.out;
        }
        // Nothing but the targets and their directories.
        std::vector<fs::path> expected;
        for (const auto& landed : c.landed) {
            // Walks up from each target to collect its folders: "qwen-asr/weights/a.bin" adds
            // itself, "qwen-asr/weights" and "qwen-asr", and stops when parent_path() is empty.
            for (fs::path p = landed; !p.empty(); p = p.parent_path()) expected.push_back(p);
        }
        std::sort(expected.begin(), expected.end());
        // Two targets in one folder add that folder twice, while files_under() reports it once.
        // unique only drops neighbours, so the sort has to come first.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(files_under(cwd_.path()), expected) << c.name;
    }
}

TEST_F(DownloadCommand, ExistingTargetFileIsReplaced) {
    // The old and new contents are both 3 bytes long and the record carries no hash, so this also
    // shows that a matching size alone does not make the existing file count as already
    // downloaded.
    write_file(cwd_ / "my.json", "old");
    list(Json::array({record("/configs/config.json", 3)}));
    content("/configs/config.json", "new");
    const RunResult result = download({"configs/config.json", "-o", "my.json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(cwd_ / "my.json"), "new");
}

TEST_F(DownloadCommand, ClimbingPathIsRefusedAndEarlierFilesStay) {
    // The order matters: the file before the climbing path must be finished and stay, and the one
    // after it must not be started.
    list(Json::array({record("/ok.bin", 2), record("/../evil.bin", 4), record("/later.bin", 2)}));
    content("/ok.bin", "ok");
    content("/../evil.bin", "evil");
    content("/later.bin", "la");
    const RunResult result = download({"-o", "out"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("/../evil.bin"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(cwd_ / "out/qwen-asr/ok.bin"), "ok");
    EXPECT_EQ(result.out.find("evil"), std::string::npos) << result.out;
    EXPECT_EQ(files_under(cwd_.path()),
              (std::vector<fs::path>{"out", "out/qwen-asr", "out/qwen-asr/ok.bin"}));
    // The single request is the one for /ok.bin, so the climbing path is refused before anything
    // is asked for it, and /later.bin is not reached.
    EXPECT_EQ(content_requests().size(), 1u);
}

TEST_F(DownloadCommand, ResumesAfterACutWithARangeAndEndsByteIdentical) {
    const std::string bytes = pattern_bytes(3 * MiB + 123);
    write_file(cwd_ / "qwen-asr/a.bin", "older copy");
    list(Json::array({record("/a.bin", bytes.size())}));
    // The body stops after 2.5 MiB of a little over 3 MiB, in the middle of a piece, so the test
    // can tell received bytes from bytes that were kept.
    content("/a.bin", bytes, Answer::Honour, 2 * MiB + MiB / 2);

    const RunResult cut = download({});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("TransportError"), std::string::npos) << cut.err;
    // Only the two whole MiB are expected in the partial file; the half MiB that followed is given
    // up. The target itself keeps its old content until a download is complete.
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin.part"), bytes.substr(0, 2 * MiB));
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), "older copy");

    // Registers the same bytes again without the cut. The requests are cleared next, so that the
    // count below covers the resumed run alone.
    content("/a.bin", bytes);
    server_.clear_requests();
    const RunResult resumed = download({});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), bytes);
    EXPECT_FALSE(fs::exists(cwd_ / "qwen-asr/a.bin.part"));
    const auto requests = content_requests();
    ASSERT_EQ(requests.size(), 1u);
    // 2097152 is 2 MiB, the length of the partial file: the second run asks for the rest and for
    // nothing it already holds.
    EXPECT_EQ(requests[0].header_values("Range"), std::vector<std::string>{"bytes=2097152-"});
}

TEST_F(DownloadCommand, RefusedFileCreatesNoDirectory) {
    list(Json::array({record("/weights/a.bin", 10)}));
    content("/weights/a.bin", "", Answer::Refuse404);
    const RunResult result = download({"-o", "out"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("404"), std::string::npos) << result.err;
    // Neither "out" nor "out/qwen-asr" may exist, so folders may be made only once the service has
    // agreed to send the file.
    EXPECT_TRUE(files_under(cwd_.path()).empty());
}

TEST_F(DownloadCommand, WholeFileAnswerToARangeStartsThePartialFileOver) {
    const std::string bytes = pattern_bytes(MiB + 77);
    // The leftover is 36 bytes long. The service answers with the file from byte 0, so appending
    // to the leftover would give a result 36 bytes too long with a wrong start; it has to be
    // emptied first.
    write_file(cwd_ / "qwen-asr/a.bin.part", "garbage that is not the file's start");
    list(Json::array({record("/a.bin", bytes.size())}));
    content("/a.bin", bytes, Answer::WholeFile);
    const RunResult result = download({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), bytes);
}

TEST_F(DownloadCommand, CompletePartialFileWithoutSizeEndsOnUnsatisfiableRange) {
    const std::string bytes = pattern_bytes(5000);
    write_file(cwd_ / "qwen-asr/a.bin.part", bytes);
    // With no listed size the client cannot tell that its 5000 bytes are the whole file, so it has
    // to ask for what follows them. The 416 answer names a total of 5000, equal to what is held,
    // and the partial file becomes the target.
    list(Json::array({record("/a.bin", std::nullopt)}));
    content("/a.bin", bytes);
    const RunResult result = download({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), bytes);
    ASSERT_EQ(content_requests().size(), 1u);
    EXPECT_EQ(content_requests()[0].header_values("Range"), std::vector<std::string>{"bytes=5000-"});
}

TEST_F(DownloadCommand, DebugTraceLinesFollowTheirDownloadLines) {
    list(Json::array({record("/a.bin", 3), record("/b.bin", 3), record("/c.bin", 3)}));
    content("/a.bin", "aaa");
    content("/b.bin", "bbb");
    content("/c.bin", "ccc");
    // Size 3 is listed and 3 bytes are held, so /b.bin has nothing left to fetch. It still gets
    // its download line, but no trace line follows it.
    write_file(cwd_ / "qwen-asr/b.bin.part", "bbb");  // completes without a request
    const RunResult result = download({});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> relevant;
    for (const auto& line : lines_of(result.out)) {
        // rfind with position 0 tests for a prefix. Other output is dropped, so the comparison
        // below fixes the order of these two kinds of line and nothing else.
        if (line.rfind("[debug] ", 0) == 0 || line.rfind("下载: ", 0) == 0) relevant.push_back(line);
    }
    // The expected trace lines end at the path: the query that names the file is not part of them,
    // so the lines for /a.bin and /c.bin are identical and only their places tell them apart.
    const std::string base = "[debug] GET " + LOCAL_URL + api_path("/models/qwen-asr/files");
    EXPECT_EQ(relevant, (std::vector<std::string>{
                            base,
                            "下载: /a.bin -> qwen-asr/a.bin",
                            base + "/content",
                            "下载: /b.bin -> qwen-asr/b.bin",
                            "下载: /c.bin -> qwen-asr/c.bin",
                            base + "/content",
                        }));
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/b.bin"), "bbb");
}

TEST_F(DownloadCommand, EmptyListingIsAUsageErrorAndCreatesNothing) {
    // An empty array and a null "data" must be treated alike. Both end with status 2, unlike the
    // status 1 that refused or failed downloads give elsewhere in these tests.
    for (const Json& listing : {Json::array(), Json()}) {
        list(listing);
        const RunResult result = download({"weights", "-o", "out"});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("Error: Invalid value: 没有匹配的文件"), std::string::npos) << result.err;
        EXPECT_TRUE(files_under(cwd_.path()).empty());
    }
}

// Include and exclude choose among the listed files before anything else:
// what they leave out is never requested, never shown, never written.
TEST_F(DownloadCommand, FiltersChooseTheListedFiles) {
    // Only the two files that should survive have content registered; a request for one of the
    // other three would get 404 and fail the run.
    list(Json::array({record("/config.json", 2), record("/model.safetensors", 3), record("/pytorch_model.bin", 4),
                      record("/onnx/model.onnx", 5), record("/onnx/config.json", 6)}));
    content("/config.json", "cc");
    content("/model.safetensors", "sss");
    // The exclude comes from the configuration and the include from the environment, and both must
    // apply: /onnx/config.json matches "*.json" yet is left out by "onnx/". The server settings
    // are repeated because the file is written anew.
    write_server_conf(home_.path(), TEST_SERVER_CONF + "exclude=onnx/\n");
    const RunResult result = download({}, {{"TARVIK_INCLUDE", "*.safetensors, *.json"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(files_under(cwd_.path()), (std::vector<fs::path>{"qwen-asr", "qwen-asr/config.json",
                                                               "qwen-asr/model.safetensors"}));
    EXPECT_EQ(content_requests().size(), 2u);
    EXPECT_EQ(result.out.find("onnx"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("pytorch_model.bin"), std::string::npos) << result.out;
}

// The target rules count the files the filters left: one file named by
// the request is then the exact case and lands straight in the output.
TEST_F(DownloadCommand, TargetsAreDecidedOnTheFilteredListing) {
    list(Json::array({record("/config.json", 2), record("/config.json.bak", 3)}));
    content("/config.json", "cc");
    const RunResult result = download({"config.json"}, {{"TARVIK_EXCLUDE", "*.bak"}});
    ASSERT_EQ(result.status, 0) << result.err;
    // The full tree is compared, so a "qwen-asr" folder would fail the test. It would appear if
    // the .bak file still counted when the target was chosen.
    EXPECT_EQ(files_under(cwd_.path()), std::vector<fs::path>{"config.json"});
}

TEST_F(DownloadCommand, FiltersThatLeaveNothingFailLikeAnEmptyListing) {
    list(Json::array({record("/a.bin", 2), record("/b.bin", 3)}));
    const RunResult result = download({}, {{"TARVIK_INCLUDE", "*.safetensors"}});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("Error: Invalid value: 没有匹配的文件"), std::string::npos) << result.err;
    // The message gives the number of files before filtering, so a user can tell patterns that
    // match nothing from a model that lists nothing.
    EXPECT_NE(result.err.find("left none of the 2 listed files"), std::string::npos) << result.err;
    EXPECT_TRUE(content_requests().empty());
    EXPECT_TRUE(files_under(cwd_.path()).empty());
}

TEST_F(DownloadCommand, RefusedPatternFailsBeforeAnyRequest) {
    list(Json::array({record("/a.bin", 2)}));
    const struct {
        std::string variable;
        std::string refusal;
    } cases[] = {{"TARVIK_INCLUDE", "包含模式无效 / invalid include patterns"},
                 {"TARVIK_EXCLUDE", "排除模式无效 / invalid exclude patterns"}};
    for (const auto& c : cases) {
        // The first pattern is fine and the second has an unclosed bracket. One bad pattern
        // refuses the whole list; the good one is not applied by itself.
        const RunResult result = download({}, {{c.variable, "*.bin,model-[0-9.bin"}});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("environment variable " + c.variable), std::string::npos) << result.err;
    }
    // Checks all requests and not just those for content: the patterns must be read before even
    // the listing is asked for.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(files_under(cwd_.path()).empty());
}

// The bytes still to fetch are compared with the room free before any
// content request: partial files and kept targets count as held, files
// without a size for nothing.
TEST_F(DownloadCommand, RoomIsCheckedBeforeAnyContentRequest) {
    const std::string a = pattern_bytes(3000, 1);
    const std::string b = pattern_bytes(2000, 2);
    struct Case {
        const char* name;
        std::string free;
        size_t partial_a;  // bytes of a.bin's partial file
        bool b_in_place;   // b.bin already right: kept
        bool fits;
    };
    // The needs follow from a = 3000 and b = 2000 bytes. Nothing held needs 5000, so 4999 fails
    // and 5000 passes; 1000 bytes of a.bin's partial file bring it down to 4000; b.bin in place
    // leaves 3000, so 2999 fails. The 9000 bytes of c.bin have no listed size and add nothing.
    const Case cases[] = {
        {"one byte short", "4999", 0, false, false},
        {"exactly enough", "5000", 0, false, true},
        {"a partial file holds some", "4000", 1000, false, true},
        {"a kept target needs nothing", "3000", 0, true, true},
        {"a kept target, still short", "2999", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files and the requests of the case before, since held files change the need
        // and old requests would break the check for none.
        fs::remove_all(cwd_ / "qwen-asr");
        server_.clear_requests();
        // The hash is what lets b.bin on disk be recognised as already right and kept.
        list(Json::array({Json{{"filePath", "/a.bin"}, {"fileSize", a.size()}, {"contentHash", reference_md5(a)}},
                          Json{{"filePath", "/b.bin"}, {"fileSize", b.size()}, {"contentHash", reference_md5(b)}},
                          Json{{"filePath", "/c.bin"}}}));
        content("/a.bin", a);
        content("/b.bin", b);
        content("/c.bin", pattern_bytes(9000, 3));
        if (c.partial_a > 0) write_file(cwd_ / "qwen-asr/a.bin.part", a.substr(0, c.partial_a));
        if (c.b_in_place) write_file(cwd_ / "qwen-asr/b.bin", b);
        const RunResult result = download({}, {{"TARVIK_TEST_FREE_SPACE", c.free}});
        if (c.fits) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), a);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        // The message names the deepest folder that already exists: "qwen-asr" when b.bin was put
        // there, otherwise the working directory, because a refused run creates no folders.
        const std::string folder = c.b_in_place ? (cwd_ / "qwen-asr").string() : cwd_.path().string();
        // 3000 / 1024 is 2.93 and 5000 / 1024 is 4.88. The free values, one byte less, round to
        // the same text, so needed and free read alike in both failing cases.
        const std::string needed = c.b_in_place ? "2.93 KB" : "4.88 KB";
        EXPECT_NE(result.err.find("Error: FileSystemError: 磁盘空间不足 / not enough free space in '" + folder +
                                  "': " + needed + " needed, " + (c.b_in_place ? "2.93 KB" : "4.88 KB") + " free"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(content_requests().empty());
        EXPECT_FALSE(fs::exists(cwd_ / "qwen-asr/a.bin"));
    }
}

// A file fetched by segments needs the longest segment once more for its
// join: with several jobs it no longer fits where one request would.
TEST_F(DownloadCommand, RoomForASegmentedJoinIsCounted) {
    constexpr size_t SIZE = 80 * MiB;  // five segments of 16 MiB
    list(Json::array({record("/big.bin", SIZE)}));  // no content: a request that goes out is refused
    // 88 MiB are free. By segments the file needs 80 + 16 = 96 MiB and is refused; in one request
    // it needs 80 MiB and passes the check.
    const std::string free = std::to_string(SIZE + 8 * MiB);
    const RunResult segmented = download({}, {{"TARVIK_TEST_FREE_SPACE", free}, {"TARVIK_JOBS", "2"}});
    EXPECT_EQ(segmented.status, 1);
    EXPECT_NE(segmented.err.find("96 MB needed, 88 MB free"), std::string::npos) << segmented.err;
    EXPECT_TRUE(content_requests().empty());

    const RunResult one_request = download({}, {{"TARVIK_TEST_FREE_SPACE", free}, {"TARVIK_JOBS", "1"}});
    // This run fails too, but on the 404 for its content. The status is the same in both runs, so
    // the error text and the request that went out are what show that the room check passed.
    EXPECT_EQ(one_request.status, 1);
    EXPECT_EQ(one_request.err.find("free space"), std::string::npos) << one_request.err;
    EXPECT_FALSE(content_requests().empty());
}

TEST_F(DownloadCommand, FileSizeAsTextOrAbsent) {
    // Covers three forms of the field: a number sent as text, no field at all, and an explicit
    // null. The last two both mean an unknown size.
    list(Json::array({Json{{"filePath", "/a.bin"}, {"fileSize", "4"}}, Json{{"filePath", "/b.bin"}},
                      Json{{"filePath", "/c.bin"}, {"fileSize", nullptr}}}));
    content("/a.bin", "aaaa");
    content("/b.bin", "bb");
    content("/c.bin", "c");
    const RunResult result = download({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), "aaaa");
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/b.bin"), "bb");
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/c.bin"), "c");
}

// A service marks a size it does not know with a negative number: the file
// is fetched as one without a size, resumed from its partial file.
TEST_F(DownloadCommand, NegativeFileSizeIsNoSize) {
    // The three negatives arrive as an integer, a fraction and text with spaces around it, so each
    // way of reading a number has to treat a negative as unknown.
    list(Json::array({Json{{"filePath", "/a.bin"}, {"fileSize", -1}}, Json{{"filePath", "/b.bin"}, {"fileSize", -2.5}},
                      Json{{"filePath", "/c.bin"}, {"fileSize", " -1 "}}}));
    content("/a.bin", "aaaa");
    content("/b.bin", "bb");
    content("/c.bin", "c");
    write_file(cwd_ / "qwen-asr/a.bin.part", "aa");
    const RunResult result = download({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/a.bin"), "aaaa");
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/b.bin"), "bb");
    EXPECT_EQ(read_file(cwd_ / "qwen-asr/c.bin"), "c");
    std::vector<std::vector<std::string>> ranges;
    for (const RecordedRequest& request : content_requests()) {
        // The file name is in the query, which target includes and path does not.
        if (request.target.find("a.bin") != std::string::npos) ranges.push_back(request.header_values("Range"));
    }
    // One inner list with one value: a.bin is requested once, from byte 2, just after the "aa"
    // already held.
    EXPECT_EQ(ranges, std::vector<std::vector<std::string>>{{"bytes=2-"}});
}

TEST_F(DownloadCommand, UnreadableFileSizeFailsAfterItsLine) {
    // "12abc" starts with digits but is not a number as a whole; reading it as 12 would be wrong.
    // Unlike a size that is too large, it fails only when its file's turn comes, so the download
    // line is already printed.
    list(Json::array({Json{{"filePath", "/a.bin"}, {"fileSize", "12abc"}}}));
    content("/a.bin", "aaaa");
    const RunResult result = download({});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("下载: /a.bin -> qwen-asr/a.bin"), std::string::npos) << result.out;
    EXPECT_TRUE(content_requests().empty());
}

// A size larger than any file is refused by name as the listing is read:
// no line, no request, no partial file, whatever files come before it.
TEST_F(DownloadCommand, FileSizeBeyondAnyFileIsRefusedAsTheListingIsRead) {
    // The limit is 2^50 = 1125899906842624. The values are 2^51 as an integer, the largest signed
    // 64-bit number as text, 2^64 as a floating-point number, and the limit plus one, which shows
    // that the limit is exact.
    const std::vector<Json> sizes = {int64_t(1) << 51, "9223372036854775807", 1.8446744073709552e19,
                                     Json::parse("1125899906842625")};
    for (const Json& size : sizes) {
        SCOPED_TRACE(size.dump());
        // The size is put before the path on purpose: ordered_json keeps insertion order, so the
        // error can name /big.bin only if the name is found regardless of field order. The valid
        // /a.bin in front must not be fetched either.
        list(Json::array({record("/a.bin", 4), Json{{"fileSize", size}, {"filePath", "/big.bin"}}}));
        content("/a.bin", "aaaa");
        const RunResult result = download({});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("JsonDecodeError"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("for '/big.bin', more than a file can be (at most 1125899906842624 bytes)"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("下载:"), std::string::npos) << result.out;
        EXPECT_TRUE(content_requests().empty());
        EXPECT_TRUE(files_under(cwd_.path()).empty());
    }
}

TEST_F(DownloadCommand, ServiceTextIsNeitherMarkupNorControls) {
    // The name holds bracketed style tags and an escape sequence that clears a terminal. The tags
    // must be printed as they are and the escape byte must not reach the output, while the file on
    // disk keeps the raw name.
    const std::string name = "/[red]x[/red]\x1b[2J.bin";
    list(Json::array({record(name, 1)}));
    content(name, "z");
    const RunResult result = download({});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[red]x[/red]"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    // substr(1) drops the leading slash; joined as an absolute path, the name would replace the
    // working directory instead of extending it. The slash inside "[/red]" is a real separator, so
    // the file sits one folder deeper.
    EXPECT_EQ(read_file(cwd_ / "qwen-asr" / name.substr(1)), "z");
}

namespace {

/// The content of one listed file served by ranges ("bytes=a-b" or
/// "bytes=a-") on the local port; before answering, `hook` sees each content
/// request (its number from 0 and the first byte it asks for), so a test can
/// act on the disk at a chosen point of the download without waiting.
class RangedFile {
public:
    using Hook = std::function<void(int number, size_t from)>;
    // first_cut shortens only the answer to request 0, so a retry gets its full range. After
    // construction the bytes, the hook and the cut are not changed, so handlers running at the
    // same time read them without a lock; the request counter is atomic.
    RangedFile(std::string bytes, Hook hook, size_t first_cut = std::string::npos)
        : lock_(LOCAL_PORT), server_(LOCAL_PORT), bytes_(std::move(bytes)), hook_(std::move(hook)), cut_(first_cut) {
        server_.on("GET", LIST_PATH, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(Json{{"code", 0}, {"data", Json::array({record("/a.bin", bytes_.size())})}}.dump(),
                            "application/json");
        });
        server_.on("GET", CONTENT_PATH, [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();  // answered here, not sliced by cpp-httplib
        size_t from = 0;
        size_t last = bytes_.size() - 1;
        const std::string range = req.get_header_value("Range");
        if (!range.empty()) {
            from = std::stoull(range.substr(6));
            const size_t dash = range.find('-');
            // "bytes=16777216-33554431" has text after the dash and sets last; "bytes=16777216-"
            // ends with the dash and keeps the file's last byte.
            if (dash + 1 < range.size()) last = std::stoull(range.substr(dash + 1));
            res.status = 206;
            res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, last, bytes_.size()));
        }
        // The number is taken before the hook runs and is unique even when several requests arrive
        // together. The hook finishes before any byte of the body is handed over, so its change on
        // disk comes before the client sees this answer.
        const int number = requests_++;
        hook_(number, from);
        // Both ends are inclusive, hence the + 1: 16777216 to 33554431 is 16777216 bytes. The test
        // for last < from keeps the unsigned subtraction from wrapping.
        const size_t length = last < from ? 0 : last + 1 - from;
        // substr throws when its start lies beyond the end of the string, so the start is capped
        // at the size, which gives an empty body.
        send_body_cut_after(res, bytes_.substr(std::min(from, bytes_.size()), length),
                            number == 0 ? cut_ : std::string::npos);
    }

    PortLock lock_;
    TestServer server_;
    std::string bytes_;
    Hook hook_;
    size_t cut_;
    std::atomic<int> requests_ = 0;
};

// Removes `folder` whatever the download creates in it meanwhile.
void remove_folder(const fs::path& folder) {
    // With an error_code these calls report failure instead of throwing. A removal can fail when
    // the download adds a file halfway through, and the loop then tries again; exists() also
    // returns false on an error, which ends the loop.
    std::error_code error;
    while (fs::exists(folder, error)) fs::remove_all(folder, error);
}

}  // namespace

// The output folder removed while a file is under way: the bytes written so
// far went with it, so the download fails as the file system's failure,
// naming the folder, and promises no resume; the folder is not made again.
TEST(DownloadIntoAVanishingFolder, FailsAsTheFileSystemNamingTheFolder) {
    TempDir home;
    TempDir cwd;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    const fs::path out = cwd.path() / "out";
    const fs::path partial = out / "qwen-asr" / "a.bin.part";
    // The cases differ in where the download stands when the folder goes: between two attempts of
    // one request, or while segments other than the first are being asked for. The lambdas capture
    // nothing, so they convert to plain function pointers.
    const struct {
        const char* name;
        size_t size;
        std::map<std::string, std::string> env;
        size_t first_cut;        // the first answer ends here (a retry follows)
        bool leftover_segment;   // an earlier run left a segment file: segmented even with one job
        bool (*removes_at)(int number, size_t from);
    } cases[] = {
        {"one job, between two attempts", 3 * MiB, {{"TARVIK_JOBS", "1"}, {"TARVIK_RETRIES", "1"}}, MiB + 65536, false,
         [](int number, size_t) { return number == 1; }},
        // What the first attempt of a file of less than a piece got is
        // written before the second goes, as with one job.
        {"several jobs, a small file between two attempts", 300000, {{"TARVIK_JOBS", "4"}, {"TARVIK_RETRIES", "1"}},
         100000, false, [](int number, size_t) { return number == 1; }},
        {"several jobs, a segmented file", 65 * MiB + 1, {{"TARVIK_JOBS", "8"}}, std::string::npos, false,
         [](int, size_t from) { return from > 0; }},
        {"one job, a segmented file", 65 * MiB + 1, {{"TARVIK_JOBS", "1"}}, std::string::npos, true,
         [](int, size_t from) { return from > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        const std::string bytes = pattern_bytes(c.size);
        // Appending with += gives "a.bin.part-50331648", named by the segment's start. It holds 1
        // MiB that agrees with the served file at that offset, so it is a believable leftover of
        // an earlier run.
        if (c.leftover_segment) {
            // The file's own bytes 48 MiB on, as the pattern repeats position by position.
            write_file(fs::path(partial) += fmt::format("-{}", 48 * MiB), pattern_bytes(49 * MiB).substr(48 * MiB));
        }
        // Declared before the server object because the hook refers to it from the server's
        // threads and the server has to be destroyed first.
        std::atomic<bool> removed = false;
        const auto removes_at = c.removes_at;
        RangedFile served(
            bytes,
            [&](int number, size_t from) {
                // exchange lets just one request remove the folder, even when several match at
                // once. Removing it again would hide a folder that the download had wrongly
                // recreated, which the last check of the loop looks for.
                if (removes_at(number, from) && !removed.exchange(true)) remove_folder(out);
            },
            c.first_cut);
        const RunResult result = run_tarvik({"models", "download", "qwen-asr", "-o", "out", "--debug", "local"},
                                            RunOptions{home.path(), c.env, cwd.path(), {}});
        // Confirms that the hook fired; without it a failure of another kind could be taken for
        // the one under test.
        EXPECT_TRUE(removed);
        EXPECT_EQ(result.status, 1) << result.err;
        // The whole error stream is compared, so an extra line, such as a hint that the download
        // can be resumed, fails the test.
        EXPECT_EQ(result.err,
                  "Error: FileSystemError: 下载中的目录已被删除 / the folder 'out' was removed while 'a.bin' was "
                  "downloading\n");
        EXPECT_FALSE(fs::exists(out));
    }
}
