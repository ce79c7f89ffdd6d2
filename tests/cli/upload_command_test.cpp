// models upload against a local server: what the session declares, which
// parts go out with which bytes, and how each way out ends.
#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <chrono>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The tests pass the same number as text, "1048576", after -c or --chunk-size. Changing one
// without the other moves every expected part boundary away from what the program sends.
constexpr int64_t MiB = 1048576;
// These three are regular expressions as well as routes: count() matches recorded paths against
// them in full. The [^/]+ pieces accept whatever session id, file id or part number a test's plan
// hands out.
const std::string SESSIONS = api_path("/upload-sessions");
const std::string PARTS = api_path(R"(/upload-sessions/[^/]+/files/[^/]+/parts/[^/]+)");
const std::string COMPLETE = api_path(R"(/upload-sessions/[^/]+/complete)");

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// 1 MiB is a multiple of 256, so i * 31 alone would make every 1 MiB part identical and a part
// read from the wrong offset would go unnoticed. The i / 1000 term breaks that: at offset 1048576
// it adds 1048, which is 24 modulo 256, so the second part starts with a byte 24 above the first.
// Two seeds less than 256 apart differ at every byte, which gives same-size files with wholly
// different content.
std::string pattern(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 1000 + static_cast<size_t>(seed)) & 0xFF);
    return out;
}

// One recorded PUT of a part, with the ids and number taken from its path and the body as the
// server received it.
struct Part {
    std::string session, file;
    int number;
    std::string body;
    // Kept as text so that "?" can mark a request with no Content-Length or several of them. That
    // value equals no decimal size, so the comparison with std::to_string fails for such a
    // request.
    std::string content_length;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The status stays 200 unless given, because the service also refuses through a non-zero "code" in
// the body of a successful HTTP answer.
void answer(httplib::Response& res, const std::string& body, int status = 200) {
    res.status = status;
    res.set_content(body, "application/json");
}

// One handler per endpoint, installed once; each test changes what they do.
class UploadCommand : public ::testing::Test {
protected:
    // The installed lambdas capture the fixture and look up on_session, on_part and on_complete at
    // each request. Assigning one of these members in a test, even between two runs, therefore
    // takes effect without registering the route again.
    UploadCommand() : lock(LOCAL_PORT), server(LOCAL_PORT) {
        write_server_conf(home.path(), TEST_SERVER_CONF);
        server.on("POST", SESSIONS, [this](const httplib::Request& req, httplib::Response& res) { on_session(req, res); });
        server.on("PUT", PARTS, [this](const httplib::Request& req, httplib::Response& res) { on_part(req, res); });
        server.on("POST", COMPLETE, [this](const httplib::Request& req, httplib::Response& res) { on_complete(req, res); });
    }

    // Wraps the text in a success envelope without checking it, so the argument must be valid JSON
    // by itself: {"sessionId":"S"} becomes {"code":0,"message":"ok","data":{"sessionId":"S"}}. The
    // string is captured by value, so callers may pass a temporary.
    void plan(const std::string& data) {
        on_session = [data](const httplib::Request&, httplib::Response& res) {
            answer(res, std::string(R"({"code":0,"message":"ok","data":)") + data + "}");
        };
    }

    // Until a test calls plan() or sets its own handler, creating a session is answered with 500,
    // so a run that should succeed needs one of the two first.
    Handler on_session = [](const httplib::Request&, httplib::Response& res) { answer(res, "{}", 500); };
    Handler on_part = [](const httplib::Request&, httplib::Response& res) {
        answer(res, R"({"code":0,"data":{"etag":"e"}})");
    };
    // The Chinese text and the bracketed word are there to be printed back: the first test checks
    // that neither is escaped nor taken as markup.
    Handler on_complete = [](const httplib::Request&, httplib::Response& res) {
        answer(res, R"({"code":0,"data":{"status":"已完成","fileCount":2,"x":"[red]y"}})");
    };

    // Puts the test's arguments between "models upload" and "--debug local" and runs the binary
    // with the fixture's home, where the constructor wrote the configuration. No working directory
    // is set, so tests pass paths built from work instead of relative names.
    RunResult upload(const std::vector<std::string>& extra, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {"models", "upload"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--debug", "local"});
        RunOptions options;
        options.home = home.path();
        options.env = std::move(env);
        return run_tarvik(args, options);
    }

    // Rebuilds the sent parts from the server's request record, in recorded order, leaving out
    // session and completion calls. The expression repeats PARTS with capture groups and demands
    // digits for the number, so std::stoi gets no other text.
    std::vector<Part> parts() const {
        static const std::regex shape(api_path(R"(/upload-sessions/([^/]+)/files/([^/]+)/parts/(\d+))"));
        std::vector<Part> out;
        for (const auto& r : server.requests()) {
            std::smatch m;
            if (r.method != "PUT" || !std::regex_match(r.path, m, shape)) continue;
            const auto length = r.header_values("Content-Length");
            out.push_back({m[1], m[2], std::stoi(m[3]), r.body, length.size() == 1 ? length[0] : "?"});
        }
        return out;
    }

    // The whole path has to match, so counting SESSIONS does not pick up
    // /upload-sessions/S/complete, which merely begins the same way. Each comparison adds 0 or 1.
    int count(const std::string& method, const std::string& path_regex) const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.method == method && std::regex_match(r.path, std::regex(path_regex));
        return n;
    }

    // Declared ahead of the server, so the port is claimed before the server is built on it and
    // released after the server is gone, as members are destroyed in reverse order.
    PortLock lock;
    TempDir home;
    TempDir work;
    TestServer server;  // last: stopped before the handlers' state goes
};

}  // namespace

// Covers what a scan takes in: hidden files count, a link to a file is declared under its own name
// with the target's content, and a link to a directory adds nothing. The expected list below is in
// scan order, with .cache ahead of the letters.
TEST_F(UploadCommand, DeclaresEveryFileInScanOrderAndReusesWithoutSending) {
    const fs::path dir = work / "weights";
    fs::create_directories(dir / "sub" / "deep");
    fs::create_directories(dir / ".cache");
    write_file(dir / "config.json", "{}");
    write_file(dir / ".cache" / "h", "hidden");
    write_file(dir / "sub" / "deep" / "w.bin", pattern(1000, 1));
    fs::create_symlink("config.json", dir / "alias.json");
    fs::create_symlink("sub", dir / "sub-link");
    // The reply lists two files although four are declared, and the second path exists nowhere in
    // the tree. A reuse entry is just reported, so the run still succeeds.
    plan(R"({"sessionId":"S-1","files":[{"action":"reuse","path":"/weights/.cache/h"},
            {"action":"reuse","path":"/weights/[bold]x"}]})");

    const auto result = upload({"qwen-asr", dir.string(), "-c", "1048576"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(count("POST", SESSIONS), 1);
    // ordered_json keeps keys in the order they are inserted, which lets the test compare the
    // request body as text. Reordering the keys here would break the comparison even though the
    // JSON would mean the same.
    Json expected = {{"modelName", "qwen-asr"}, {"chunkSize", MiB}, {"files", Json::array()}};
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"weights/.cache/h", "hidden"},
             {"weights/alias.json", "{}"},
             {"weights/config.json", "{}"},
             {"weights/sub/deep/w.bin", pattern(1000, 1)}}) {
        expected["files"].push_back(
            {{"path", path}, {"size", content.size()}, {"contentHash", reference_md5(content)}});
    }
    EXPECT_EQ(server.requests()[0].body, expected.dump());
    EXPECT_EQ(server.requests()[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(count("POST", COMPLETE), 1);
    EXPECT_TRUE(contains(result.out, "上传会话: S-1\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "复用: /weights/.cache/h\n"));
    EXPECT_TRUE(contains(result.out, "复用: /weights/[bold]x\n"));  // service text printed literally
    // The completion data is printed with two-space indentation, its keys in the order the service
    // sent them and the Chinese text unescaped.
    EXPECT_TRUE(contains(result.out, "{\n  \"status\": \"已完成\",\n  \"fileCount\": 2,\n  \"x\": \"[red]y\"\n}"))
        << result.out;
    EXPECT_LT(result.out.find("上传会话"), result.out.find("复用"));
}

// Several files hashed at once change nothing anyone sees: the session
// declares the files in scan order with their own hashes, and every line is
// the one a single job prints. The sizes differ so that the hashing of the
// files ends out of their order.
TEST_F(UploadCommand, ManyFilesDeclareAndPrintTheSameAtAnyJobs) {
    const fs::path dir = work / "many";
    fs::create_directories(dir);
    Json expected = {{"modelName", "qwen-asr"}, {"chunkSize", MiB}, {"files", Json::array()}};
    std::string reuse;
    for (int i = 0; i < 40; ++i) {
        // The zero padding makes name order equal number order. With plain numbers f10.bin would
        // sort before f2.bin, and the expected list, built in loop order, would no longer follow
        // the scan.
        const std::string name = fmt::format("f{:02}.bin", i);
        // Files 0, 9, 18, 27 and 36 hold 3 MiB, the others i * 517 bytes, at most 20163. With
        // eight jobs the small neighbours of a large file can finish hashing before it does.
        const std::string content = pattern(i % 9 == 0 ? 3 * MiB : static_cast<size_t>(i) * 517, i);
        write_file(dir / name, content);
        expected["files"].push_back(
            {{"path", "many/" + name}, {"size", content.size()}, {"contentHash", reference_md5(content)}});
        // Doubled braces are how fmt writes a literal brace; the lone {} pairs take the separating
        // comma, empty for the first entry, and the file name.
        reuse += fmt::format(R"({}{{"action":"reuse","path":"/many/{}"}})", i == 0 ? "" : ",", name);
    }
    plan(R"({"sessionId":"S-1","files":[)" + reuse + "]}");
    std::map<std::string, RunResult> runs;
    for (const std::string jobs : {"1", "8"}) {
        SCOPED_TRACE("jobs " + jobs);
        // Without this the second round would count two sessions and requests()[0] would still be
        // the first round's.
        server.clear_requests();
        runs[jobs] = upload({"qwen-asr", dir.string(), "-c", "1048576"}, {{"TARVIK_JOBS", jobs}});
        EXPECT_EQ(runs[jobs].status, 0) << runs[jobs].err;
        ASSERT_EQ(count("POST", SESSIONS), 1);
        EXPECT_EQ(server.requests()[0].body, expected.dump());
    }
    EXPECT_EQ(runs["8"].out, runs["1"].out);
    EXPECT_EQ(runs["8"].err, runs["1"].err);
}

// The plan mixes the forms a service may use: integer ids, a part count given as text, an action
// called "new" that is sent like "upload", and null for uploadedParts. It also shows that an empty
// file may be planned with zero parts or with one.
TEST_F(UploadCommand, PartsCoverEachFileFromItsLocalSize) {
    const fs::path dir = work / "m";
    fs::create_directories(dir);
    const std::string odd = pattern(5 * MiB + 1, 2);
    const std::string exact = pattern(2 * MiB, 3);
    write_file(dir / "odd.bin", odd);
    write_file(dir / "exact.bin", exact);
    write_file(dir / "empty0", "");
    write_file(dir / "empty1", "");
    plan(R"({"sessionId":42,"files":[
        {"action":"upload","path":"/m/empty0","fileId":"e0","partCount":0},
        {"action":"upload","path":"/m/empty1","fileId":"e1","partCount":1},
        {"action":"upload","path":"/m/exact.bin","fileId":7,"partCount":"2"},
        {"action":"new","path":"/m/odd.bin","fileId":"f-odd","partCount":6,"uploadedParts":null}]})");

    const auto result = upload({"demo", dir.string(), "--chunk-size", "1048576"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "上传会话: 42\n"));
    struct Expected {
        std::string file;
        int number;
        std::string bytes;
    };
    // Parts are expected in plan order. The file planned with zero parts is absent, while the one
    // planned with a single part sends one with an empty body.
    std::vector<Expected> expected = {{"e1", 1, ""}, {"7", 1, exact.substr(0, MiB)}, {"7", 2, exact.substr(MiB)}};
    // substr stops at the end of the string, so the last part needs no special case: for n = 6 it
    // starts at 5242880, asks for 1048576 bytes and gets the one that is left.
    for (int n = 1; n <= 6; ++n) expected.push_back({"f-odd", n, odd.substr(static_cast<size_t>((n - 1) * MiB), MiB)});
    const auto sent = parts();
    // An assertion that ends the test, because the loop indexes expected by the positions of sent.
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(expected[i].file + " part " + std::to_string(expected[i].number));
        EXPECT_EQ(sent[i].session, "42");
        EXPECT_EQ(sent[i].file, expected[i].file);
        EXPECT_EQ(sent[i].number, expected[i].number);
        // Also requires exactly one Content-Length header per part, including a "0" for the empty
        // one.
        EXPECT_EQ(sent[i].content_length, std::to_string(expected[i].bytes.size()));
        EXPECT_EQ(sent[i].body.size(), expected[i].bytes.size());
        // Digests are compared instead of bodies, so a mismatch prints two short strings and not
        // megabytes of bytes.
        EXPECT_EQ(reference_md5(sent[i].body), reference_md5(expected[i].bytes));
    }
    EXPECT_EQ(sent.back().body.size(), 1u);  // 5 MiB + 1: the sixth part holds one byte
    const auto requests = server.requests();
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().path, api_path("/upload-sessions/42/complete"));
}

// Identifiers written as integers beyond 64 bits are used in the digits sent.
TEST_F(UploadCommand, IntegerIdentifiersBeyond64BitsAreUsedAsSent) {
    // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, and the file id
    // lies far below the smallest signed one. nlohmann's default parsing turns such integers into
    // doubles, which would lose digits, and these ids have to reappear exactly in the output and
    // in the request paths.
    const fs::path dir = work / "m";
    fs::create_directories(dir);
    write_file(dir / "a.bin", "abc");
    plan(R"({"sessionId":18446744073709551616,"files":[
        {"action":"upload","path":"/m/a.bin","fileId":-99999999999999999999,"partCount":1}]})");
    const auto result = upload({"demo", dir.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "上传会话: 18446744073709551616\n")) << result.out;
    const auto sent = parts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session, "18446744073709551616");
    EXPECT_EQ(sent[0].file, "-99999999999999999999");
    EXPECT_EQ(sent[0].body, "abc");
    EXPECT_EQ(server.requests().back().path, api_path("/upload-sessions/18446744073709551616/complete"));
}

TEST_F(UploadCommand, HeldPartsAreSkippedByNumericValue) {
    const std::string content = pattern(3 * MiB + 3, 4);
    write_file(work / "w.bin", content);
    write_file(work / "done.bin", pattern(10, 5));
    // Of four parts, 1 and 3.0 count as held, the text "2" does not, and 9 and -1 lie outside the
    // range and change nothing, so parts 2 and 4 go out. The second entry has no fileId and still
    // passes, since all four of its parts are held and no request needs the id.
    plan(R"({"sessionId":"S","files":[
        {"action":"upload","path":"/w.bin","fileId":"F","partCount":4,"uploadedParts":[1,3.0,"2",9,-1]},
        {"action":"upload","path":"/w.bin","partCount":4,"uploadedParts":[4,3,2,1]}]})");

    const auto result = upload({"demo", (work / "w.bin").string(), "-c", "1048576", "-r", "/"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto sent = parts();
    ASSERT_EQ(sent.size(), 2u);  // "2" is no number: that part goes again
    EXPECT_EQ(sent[0].number, 2);
    EXPECT_EQ(sent[0].body, content.substr(MiB, MiB));
    EXPECT_EQ(sent[1].number, 4);
    // Part 4 is the tail beyond 3 MiB, three bytes long, which shows that skipping parts does not
    // shift the offsets of the later ones.
    EXPECT_EQ(sent[1].body, content.substr(3 * MiB));
    EXPECT_EQ(count("POST", COMPLETE), 1);
}

// A missing, a null and an empty "files" all mean that there is nothing to send, and the session
// is completed in each case.
TEST_F(UploadCommand, NothingToSendStillCompletes) {
    fs::create_directories(work / "empty");
    for (const char* data : {R"({"sessionId":"S"})", R"({"sessionId":"S","files":null})",
                             R"({"sessionId":"S","files":[]})"}) {
        SCOPED_TRACE(data);
        plan(data);
            server.clear_requests();
        const auto result = upload({"demo", (work / "empty").string()});
        EXPECT_EQ(result.status, 0) << result.err;
        // Exactly two requests, the creation and the completion, which also makes index 0 below
        // the creation.
        ASSERT_EQ(server.requests().size(), 2u);
        // No chunk size is given on the command line here, so the body shows the default: 67108864
        // bytes, which is 64 MiB.
        EXPECT_EQ(server.requests()[0].body, R"({"modelName":"demo","chunkSize":67108864,"files":[]})");
        EXPECT_EQ(count("POST", COMPLETE), 1);
    }
}

// The cases separate the two ways to refuse. In the first the HTTP status is 500 though the body
// says code 0; in the second the status is 200 and the body's code refuses. Either one has to stop
// the upload.
TEST_F(UploadCommand, RefusedPartEndsWithoutCompletion) {
    write_file(work / "a.bin", pattern(3 * MiB, 6));
    plan(R"({"sessionId":"S","files":[{"action":"upload","path":"/a.bin","fileId":"F","partCount":3}]})");
    int calls = 0;
    const struct {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {500, R"({"code":0})", "HttpStatusError"},
        {200, R"({"code":1,"message":"分片校验失败 [red]x"})", "分片校验失败 [red]x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        server.clear_requests();
        calls = 0;
        // Captures calls and c by reference. Both outlive the requests, because upload() returns
        // after the run has ended and within the same loop round.
        on_part = [&](const httplib::Request&, httplib::Response& res) {
            // The second part is refused.
            res.status = ++calls == 2 ? c.status : 200;
            // calls was already raised on the line above, so both lines judge the same request by
            // the same number.
            res.set_content(calls == 2 ? c.body : R"({"code":0})", "application/json");
        };
        const auto result = upload({"demo", (work / "a.bin").string(), "-c", "1048576"});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, c.error)) << result.err;
        // Two calls for three parts: the refused part is not tried again and the third is not
        // sent.
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(count("POST", COMPLETE), 0);
    }
}

// When the session is refused because the model is missing, the service's message is replaced by
// the program's own explanation on standard output. The output is compared whole, so an added line
// fails here, and the bracketed model name has to come out literally.
TEST_F(UploadCommand, MissingModelPrintsTheRedMessageOnly) {
    write_file(work / "a.bin", "a");
    on_session = [](const httplib::Request&, httplib::Response& res) {
        answer(res, R"({"code":1,"message":"上传失败：模型不存在或无权限"})");
    };
    const auto result = upload({"[bold]qwen", (work / "a.bin").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "[debug] POST " + LOCAL_URL + api_path("/upload-sessions") + "\n"
              "上传失败 / Upload failed: 模型仓库 '[bold]qwen' 不存在，无法上传文件。请先在平台页面创建一个自定义模型，"
              "并确认当前 API Key 用户拥有该模型的编辑权限，然后重新执行 upload。\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(server.requests().size(), 1u);
}

// The counterpart of the missing model: with any other message the same code 1 is an ordinary
// failure, which carries the service's text to standard error and prints no "Upload failed".
TEST_F(UploadCommand, OtherRefusalsOfTheSessionAreFailures) {
    write_file(work / "a.bin", "a");
    on_session = [](const httplib::Request&, httplib::Response& res) {
        answer(res, R"({"code":1,"message":"配额不足"})");
    };
    const auto result = upload({"demo", (work / "a.bin").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "配额不足")) << result.err;
    EXPECT_FALSE(contains(result.out, "Upload failed"));
}

// The special wording belongs to the creation of the session. The same phrase in the completion's
// answer is reported like any other error.
TEST_F(UploadCommand, LaterRefusalMentioningMissingModelIsAnOrdinaryFailure) {
    write_file(work / "a.bin", "a");
    plan(R"({"sessionId":"S","files":[]})");
    on_complete = [](const httplib::Request&, httplib::Response& res) {
        answer(res, R"({"code":1,"message":"模型不存在"})");
    };
    const auto result = upload({"demo", (work / "a.bin").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(contains(result.out, "Upload failed"));
    EXPECT_TRUE(contains(result.err, "模型不存在")) << result.err;
}

// Two runs fix the order of the steps. With both the configuration and a readable file missing,
// the error names the file, so the scan must have ended before the configuration was looked for.
TEST_F(UploadCommand, HashingComesBeforeTheConfiguration) {
    fs::remove(home / ".ZAVR" / "server.conf");
    write_file(work / "d" / "a.bin", "a");
    // A clean tree: the scan runs through, then the missing configuration ends it.
    const auto missing_conf = upload({"demo", (work / "d").string()});
    EXPECT_EQ(missing_conf.status, 1);
    EXPECT_TRUE(contains(missing_conf.err, "server.conf")) << missing_conf.err;
    // A tree with a file that cannot be read: the scan's failure comes first.
    fs::create_symlink("/proc/self/mem", work / "d" / "z-unreadable");
    // /proc/self/mem can be opened, but reading it from the start fails because nothing is mapped
    // at address zero. Unlike a file without read permission, it fails for root as well.
    const auto scan_failure = upload({"demo", (work / "d").string()});
    EXPECT_EQ(scan_failure.status, 1);
    EXPECT_TRUE(contains(scan_failure.err, "FileSystemError")) << scan_failure.err;
    EXPECT_FALSE(contains(scan_failure.err, "server.conf")) << scan_failure.err;
    // Covers both runs: neither got as far as contacting the service.
    EXPECT_TRUE(server.requests().empty());
}

// Excluded files are passed over before they are examined or hashed: a
// link to something unreadable among them stops nothing.
TEST_F(UploadCommand, ExcludedFilesAreNeitherHashedNorDeclared) {
    // The pattern *.bin has to drop a.bin at the top, b.bin one level down and the link z.bin.
    // Examining that link would end the scan with a FileSystemError, so success shows that it was
    // passed over by name.
    const fs::path dir = work / "weights";
    fs::create_directories(dir / "sub");
    write_file(dir / "config.json", "{}");
    write_file(dir / "a.bin", "a");
    write_file(dir / "sub" / "b.bin", "b");
    write_file(dir / "sub" / "c.txt", "c");
    fs::create_symlink("/proc/self/mem", dir / "z.bin");
    plan(R"({"sessionId":"S-1","files":[]})");
    // Replaces the configuration written by the constructor with the same settings plus the
    // exclusion.
    write_server_conf(home.path(), TEST_SERVER_CONF + "exclude=*.bin\n");

    const auto from_file = upload({"qwen-asr", dir.string()});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    ASSERT_EQ(count("POST", SESSIONS), 1);
    Json files = Json::array();
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"weights/config.json", "{}"}, {"weights/sub/c.txt", "c"}}) {
        files.push_back({{"path", path}, {"size", content.size()}, {"contentHash", reference_md5(content)}});
    }
    EXPECT_EQ(Json::parse(server.requests()[0].body)["files"], files);

    // From the variable, with no configuration file: the scan still passes
    // them over, and the missing file is reported after it.
    fs::remove(home / ".ZAVR" / "server.conf");
    // The pattern comes from TARVIK_EXCLUDE alone here. Reaching the complaint about server.conf
    // without a FileSystemError shows that it was applied during the scan, before any
    // configuration was needed.
    const auto from_variable = upload({"qwen-asr", dir.string()}, {{"TARVIK_EXCLUDE", "*.bin"}});
    EXPECT_EQ(from_variable.status, 1);
    EXPECT_TRUE(contains(from_variable.err, "server.conf")) << from_variable.err;
    EXPECT_FALSE(contains(from_variable.err, "FileSystemError")) << from_variable.err;
}

TEST_F(UploadCommand, InconsistentPlansFailNamingWhatIsWrong) {
    // With 1 MiB chunks a.bin makes two parts and b.bin one, so the plans below that give a.bin
    // one or three parts both contradict its local size.
    write_file(work / "d" / "a.bin", pattern(2 * MiB, 7));
    write_file(work / "d" / "b.bin", pattern(10, 8));
    const struct {
        const char* name;
        std::string data;
        std::vector<std::string> in_err;
        // Parts that go out before the fault is met. It is 1 for the path without a leading slash:
        // the valid entry for b.bin comes first and is sent before the bad entry is reached, so
        // plan entries are handled one after another.
        size_t parts_sent;
    } cases[] = {
        {"no session id", R"({"files":[]})", {"JsonDecodeError", "sessionId"}, 0},
        {"no action", R"({"sessionId":"S","files":[{"path":"/d/a.bin"}]})", {"JsonDecodeError", "action"}, 0},
        {"no path", R"({"sessionId":"S","files":[{"action":"reuse"}]})", {"JsonDecodeError", "path"}, 0},
        {"no part count", R"({"sessionId":"S","files":[{"action":"upload","path":"/d/a.bin","fileId":"F"}]})",
         {"JsonDecodeError", "partCount"}, 0},
        {"no file id", R"({"sessionId":"S","files":[{"action":"upload","path":"/d/a.bin","partCount":2}]})",
         {"JsonDecodeError", "fileId"}, 0},
        {"path without leading slash",
         R"({"sessionId":"S","files":[{"action":"upload","path":"/d/b.bin","fileId":"B","partCount":1},
             {"action":"upload","path":"d/a.bin","fileId":"F","partCount":2}]})",
         {"JsonDecodeError", "d/a.bin"}, 1},
        {"too few parts", R"({"sessionId":"S","files":[{"action":"upload","path":"/d/a.bin","fileId":"F","partCount":1}]})",
         {"JsonDecodeError", "partCount", "/d/a.bin"}, 0},
        {"too many parts", R"({"sessionId":"S","files":[{"action":"upload","path":"/d/a.bin","fileId":"F","partCount":3}]})",
         {"JsonDecodeError", "partCount", "/d/a.bin"}, 0},
        {"files not an array", R"({"sessionId":"S","files":{"path":"/d/a.bin"}})", {"JsonDecodeError", "files"}, 0},
        {"part count not a number",
         R"({"sessionId":"S","files":[{"action":"upload","path":"/d/a.bin","fileId":"F","partCount":"two"}]})",
         {"JsonDecodeError", "partCount"}, 0},
        {"session id neither text nor integer", R"({"sessionId":[1],"files":[]})", {"JsonDecodeError", "sessionId"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan(c.data);
        server.clear_requests();
        // The remote path /d makes the local files answer to /d/a.bin and /d/b.bin, the names used
        // in the plans. Without that match a case could fail for a different reason than the one
        // it names.
        const auto result = upload({"demo", (work / "d").string(), "-c", "1048576", "-r", "/d"});
        EXPECT_EQ(result.status, 1);
        for (const auto& text : c.in_err) EXPECT_TRUE(contains(result.err, text)) << result.err;
        EXPECT_EQ(parts().size(), c.parts_sent);
        // Holds for the case with one part sent too: a plan that fails midway leaves its session
        // uncompleted.
        EXPECT_EQ(count("POST", COMPLETE), 0);
    }
}

TEST_F(UploadCommand, FileChangedAfterTheScanIsNotSent) {
    const fs::path file = work / "a.bin";
    write_file(file, pattern(MiB, 9));
    // The creation request is a fixed point between the hashing of the file and the sending of its
    // parts. Rewriting the file there makes the timing certain, and keeping the size means that a
    // comparison of sizes could not notice the change.
    on_session = [&](const httplib::Request&, httplib::Response& res) {
        // Same size, new content, while the session is being created.
        write_file(file, pattern(MiB, 10));
        // This handler takes the place of plan(), so it has to write the whole envelope itself.
        res.set_content(R"({"code":0,"data":{"sessionId":"S","files":[
            {"action":"upload","path":"/a.bin","fileId":"F","partCount":1}]}})", "application/json");
    };
    const auto result = upload({"demo", file.string(), "-r", "/"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "a.bin")) << result.err;
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(count("POST", COMPLETE), 0);
}

namespace {

// A file changed while its parts go out (same size, other bytes) is never
// completed under the hash the session declared; the rerun starts it over.
TEST_F(UploadCommand, AFileChangedDuringItsUploadIsNeverCompleted) {
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("jobs " + jobs);
        const fs::path file = work / "a.bin";
        // Puts the first content back for each round, since the previous round left the file with
        // that of seed 10.
        write_file(file, pattern(3 * MiB, 9));
        const auto scanned_at = fs::last_write_time(file);
        plan(R"({"sessionId":"S","files":[{"action":"upload","path":"/a.bin","fileId":"F","partCount":3}]})");
        // Atomic because with four jobs several parts may arrive at once, on different server
        // threads. exchange() returns the old value, so a single request sees false and rewrites
        // the file.
        std::atomic<bool> changed = false;
        on_part = [&](const httplib::Request&, httplib::Response& res) {
            if (!changed.exchange(true)) {
                write_file(file, pattern(3 * MiB, 10));
                // Moves the modification time a clear five seconds past the scanned one. Two
                // writes close together could otherwise carry the same time on a file system with
                // coarse timestamps.
                fs::last_write_time(file, scanned_at + std::chrono::seconds(5));
            }
            // Every part is accepted, so the failure has to come from the program noticing the
            // change and not from the service.
            answer(res, R"({"code":0,"data":{}})");
        };
        RunOptions options;
        options.home = home.path();
        options.env["TARVIK_JOBS"] = jobs;
        const auto result = run_tarvik({"models", "upload", "demo", file.string(), "-r", "/", "-c", "1048576",
                                        "--debug", "local"},
                                       options);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "the file changed while it was being uploaded")) << result.err;
        EXPECT_TRUE(contains(result.err, "a.bin")) << result.err;
        EXPECT_TRUE(contains(result.err, "uploaded from its start")) << result.err;
        // Parts already sent belong to the old content, so the error must not offer to resume.
        EXPECT_FALSE(contains(result.err, "resume")) << result.err;
        // The request record is not cleared between the rounds, so in the second one this covers
        // both.
        EXPECT_EQ(count("POST", COMPLETE), 0);
    }
}

}  // namespace
