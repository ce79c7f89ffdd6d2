// How a command's failure reaches the user: output that could not be
// written, names that cannot be sent, foreign exceptions, malformed answers,
// service text that tries to forge lines, and the hint after the error line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "support/content.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/text_checks.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string RESUME_HINT =
    "提示 / Hint: 再次运行同一命令即可从中断处继续 / run the same command again to resume where it stopped.";
const std::string DOCTOR_HINT =
    "提示 / Hint: 运行 tarvik doctor 检查本地配置 / run `tarvik doctor` to check the configuration.";

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

/// A local service whose answer to each "METHOD path" the test sets; by
/// default every command of the tree succeeds against it.
class Failures : public ::testing::Test {
protected:
    Failures() : lock_(LOCAL_PORT), server_(LOCAL_PORT) {
        write_server_conf(home_.path(), TEST_SERVER_CONF);
        write_file(work_ / "up" / "a.bin", "abc");
        answer("GET", "/models", R"({"code":0,"data":[{"modelName":"m"}]})");
        answer("GET", "/models/m", R"({"code":0,"data":{"modelName":"m","files":[]}})");
        answer("DELETE", "/models/m", R"({"code":0})");
        answer("POST", "/upload-sessions", R"({"code":0,"data":{"sessionId":"S","files":[{"action":"reuse","path":"/up/a.bin"}]}})");
        answer("POST", "/upload-sessions/S/complete", R"({"code":0,"data":{"status":"done"}})");
        answer("GET", "/models/m/files", R"({"code":0,"data":[{"filePath":"f.bin","fileSize":3}]})");
        answer("GET", "/models/m/files/content", 200, "abc");
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            server_.on(method, API_BASE + "/.*", [this, method](const httplib::Request& req, httplib::Response& res) {
                Handler handler;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    const auto found = handlers_.find(std::string(method) + " " + req.path.substr(API_BASE.size()));
                    if (found == handlers_.end()) {
                        res.status = 404;
                        return;
                    }
                    handler = found->second;
                }
                handler(req, res);
            });
        }
    }

    void on(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard<std::mutex> guard(mutex_);
        handlers_[method + " " + path] = std::move(handler);
    }
    void answer(const std::string& method, const std::string& path, int status, const std::string& body) {
        on(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    void answer(const std::string& method, const std::string& path, const std::string& body) {
        answer(method, path, 200, body);
    }

    /// The command line as given, from the work directory.
    RunResult launch(const std::vector<std::string>& args, RunOptions options = {}) {
        options.home = home_.path();
        options.cwd = work_.path();
        return run_tarvik(args, options);
    }
    /// A command against the local service.
    RunResult run(std::vector<std::string> args) {
        args.insert(args.end(), {"--debug", "local"});
        return launch(args);
    }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
    std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    TestServer server_;  // last: stopped before the handlers go
};

// Every way of printing something: help, the doctor's table, a table, JSON,
// progress lines and plain messages.
const std::vector<std::vector<std::string>> EVERY_OUTPUT = {
    {"-h"},
    {"models"},
    {"doctor", "--debug", "local"},
    {"models", "list", "--debug", "local"},
    {"models", "detail", "m", "--debug", "local"},
    {"models", "upload", "m", "up", "--debug", "local"},
    {"models", "download", "m", "f.bin", "-o", "f.bin", "--debug", "local"},
    {"models", "delete", "m", "--debug", "local"},
};

}  // namespace

TEST_F(Failures, OutputThatCannotBeWrittenIsAFailure) {
    for (const auto& args : EVERY_OUTPUT) {
        const RunResult fine = launch(args);
        ASSERT_EQ(fine.status, 0) << joined(args) << "\n" << fine.err;

        const RunResult full = launch(args, {.stdout_file = "/dev/full"});
        EXPECT_EQ(full.status, 1) << joined(args);
        EXPECT_EQ(full.err, "Error: OutputError: 无法写入标准输出 / cannot write to standard output: No space left on device\n")
            << joined(args);

        // With the error stream gone too, the status alone tells.
        const RunResult silent = launch(args, {.stdout_file = "/dev/full", .stderr_file = "/dev/full"});
        EXPECT_EQ(silent.status, 1) << joined(args);
    }
}

// Names are checked before the first file is hashed: an unreadable file that
// sorts first would otherwise fail the hashing before the name is seen.
TEST_F(Failures, NamesThatAreNotUtf8AreRefusedBeforeHashing) {
    fs::create_directories(work_ / "d");
    fs::create_symlink("/proc/self/mem", work_ / "d" / "a-unreadable");
    write_file(work_ / "d" / "b\xff\xfe.bin", "x");
    const RunResult bad_name = run({"models", "upload", "m", "d"});
    EXPECT_EQ(bad_name.status, 1);
    EXPECT_EQ(bad_name.err, "Error: DecodingError: 文件名不是有效的 UTF-8 / the file name is not valid UTF-8: " +
                                (fs::canonical(work_ / "d") / "b\\xff\\xfe.bin").string() + "\n");

    const RunResult bad_remote = run({"models", "upload", "m", "up/a.bin", "-r", "x\xc3"});
    EXPECT_EQ(bad_remote.status, 1);
    EXPECT_EQ(bad_remote.err,
              "Error: DecodingError: --remote-path 不是有效的 UTF-8 / the remote path is not valid UTF-8: x\\xc3\n");

    const RunResult bad_model = run({"models", "upload", "m\xff", "up"});
    EXPECT_EQ(bad_model.status, 1);
    EXPECT_EQ(bad_model.err, "Error: DecodingError: 模型名称不是有效的 UTF-8 / the model name is not valid UTF-8: m\\xff\n");
    EXPECT_TRUE(server_.requests().empty());
}

// Whatever the command, an answer that is not what it needs is one kind,
// and no library's own exception text shows.
TEST_F(Failures, MalformedAnswersAreOneKindInEveryCommand) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string method, path, body;
    } cases[] = {
        {"list: not JSON", {"models", "list"}, "GET", "/models", "<html>maintenance</html>"},
        {"list: data not an array", {"models", "list"}, "GET", "/models", R"({"code":0,"data":{"a":1}})"},
        {"detail: not JSON", {"models", "detail", "m"}, "GET", "/models/m", "{\"code\":0,"},
        {"download: listing not an array", {"models", "download", "m"}, "GET", "/models/m/files", R"({"code":0,"data":"x"})"},
        {"download: record without a path", {"models", "download", "m"}, "GET", "/models/m/files", R"({"code":0,"data":[{}]})"},
        {"download: unreadable size", {"models", "download", "m"}, "GET", "/models/m/files",
         R"({"code":0,"data":[{"filePath":"f.bin","fileSize":"12abc"}]})"},
        {"upload: plan not an array", {"models", "upload", "m", "up"}, "POST", "/upload-sessions",
         R"({"code":0,"data":{"sessionId":"S","files":{}}})"},
        {"upload: part count not a number", {"models", "upload", "m", "up"}, "POST", "/upload-sessions",
         R"({"code":0,"data":{"sessionId":"S","files":[{"action":"upload","path":"/up/a.bin","fileId":"F","partCount":"x"}]}})"},
        {"upload: no session id", {"models", "upload", "m", "up"}, "POST", "/upload-sessions", R"({"code":0,"data":{}})"},
        {"delete: envelope not an object", {"models", "delete", "m"}, "DELETE", "/models/m", "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.method, c.path, c.body);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("Error: JsonDecodeError: ", 0), 0u) << result.err;
        EXPECT_FALSE(contains(result.err, "json.exception")) << result.err;
        EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    }
}

// A refusal explains itself with its `data` when it has no message, and
// every command reads that data alike: integers beyond 64 bits in the digits
// the service sent, wherever they stand.
TEST_F(Failures, RefusalsReadTheSameInEveryCommand) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string method, path, success;  // the endpoint refused, and its answer otherwise
    } commands[] = {
        {"list", {"models", "list"}, "GET", "/models", R"({"code":0,"data":[]})"},
        {"detail", {"models", "detail", "m"}, "GET", "/models/m", R"({"code":0,"data":{}})"},
        {"download", {"models", "download", "m"}, "GET", "/models/m/files",
         R"({"code":0,"data":[{"filePath":"f.bin","fileSize":3}]})"},
        {"upload session", {"models", "upload", "m", "up"}, "POST", "/upload-sessions",
         R"({"code":0,"data":{"sessionId":"S","files":[{"action":"reuse","path":"/up/a.bin"}]}})"},
        {"upload completion", {"models", "upload", "m", "up"}, "POST", "/upload-sessions/S/complete",
         R"({"code":0,"data":{}})"},
        {"delete", {"models", "delete", "m"}, "DELETE", "/models/m", R"({"code":0})"},
        {"delete-path", {"models", "delete-path", "m", "p"}, "DELETE", "/models/m/files", R"({"code":0})"},
    };
    const struct {
        const char* data;
        const char* text;
    } refusals[] = {
        {"18446744073709551616", "18446744073709551616"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {R"({"quota":18446744073709551616,"used":[1,99999999999999999999]})",
         R"({"quota":18446744073709551616,"used":[1,99999999999999999999]})"},
        {"12", "12"},
        {"1.5", "1.5"},
    };
    for (const auto& command : commands) {
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(std::string(command.name) + ", data " + refusal.data);
            answer(command.method, command.path, std::string(R"({"code":7,"message":"","data":)") + refusal.data + "}");
            const RunResult result = run(command.args);
            EXPECT_EQ(result.status, 1);
            const std::vector<std::string> lines = lines_of(result.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], std::string("Error: ZentrelApiError: ") + refusal.text) << result.err;
        }
        answer(command.method, command.path, command.success);
    }
}

// A refusal cannot print a line of its own: breaks and every other character
// unsafe for the terminal come out escaped on the one error line.
TEST_F(Failures, ServiceTextCannotForgeLines) {
    answer("DELETE", "/models/m",
           R"({"code":1,"message":"no\nError: forged\r\u2028x\u2029y\u200e\u200f\u061c\u202e\u0085z"})");
    const RunResult result = run({"models", "delete", "m"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error: ZentrelApiError: no\\nError: forged\\r\\u2028x\\u2029y\\u200e\\u200f\\u061c\\u202e\\u0085z\n");

    // The same text in a JSON document and in a printed message.
    answer("GET", "/models/m", R"({"code":0,"data":{"note":"a\u2028b\u200ec"}})");
    const RunResult detail = run({"models", "detail", "m"});
    EXPECT_EQ(detail.status, 0) << detail.err;
    EXPECT_TRUE(contains(detail.out, R"("note": "a\u2028b\u200ec")")) << detail.out;
    answer("GET", "/models/m/files", R"({"code":0,"data":[{"filePath":"x\ny\u2029.bin","fileSize":3}]})");
    const RunResult download = run({"models", "download", "m"});
    EXPECT_TRUE(contains(download.out, "下载: x\\ny\\u2029.bin -> ")) << download.out;
}

// A failure says what its request was for, with names as given (never
// percent-encoded) and made safe: a control character in a listed path is
// escaped on the one error line.
TEST_F(Failures, AFailureNamesWhatItsRequestWasForReadably) {
    write_file(work_ / "模型" / "a.bin", "abc");
    answer("POST", "/upload-sessions",
           R"({"code":0,"data":{"sessionId":"S","files":[{"action":"upload","path":"/模型/a.bin","fileId":"F","partCount":1}]}})");
    answer("PUT", "/upload-sessions/S/files/F/parts/1", 500, "{}");
    answer("GET", "/models/m/files", R"({"code":0,"data":[{"filePath":"/权重/a\u0007b.bin","fileSize":3}]})");
    answer("GET", "/models/m/files/content", 404, "{}");
    answer("DELETE", "/models/m/files", 404, "{}");
    answer("GET", "/models", 500, "{}");
    const struct {
        std::vector<std::string> args;
        std::string names;
    } cases[] = {
        {{"models", "upload", "m", "模型"}, " (part 1 of 1 of '模型/a.bin')"},
        {{"models", "download", "m"}, " (file '/权重/a\\x07b.bin')"},
        {{"models", "delete-path", "m", "权重/x y"}, " (path '权重/x y' of model 'm')"},
        {{"models", "list", "-s", "模"}, " (the models named like '模')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> lines = lines_of(result.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("Error: HttpStatusError: HTTP ", 0), 0u) << result.err;
        EXPECT_TRUE(lines[0].ends_with(c.names)) << result.err;
        EXPECT_EQ(lines[0].find('%'), std::string::npos) << result.err;
        EXPECT_EQ(lines[0].find('?'), std::string::npos) << result.err;
    }
}

// Partial data kept: the hint says that running the same command resumes.
TEST_F(Failures, TransferThatKeptDataHintsThatTheSameCommandResumes) {
    on("GET", "/models/m/files/content", [](const httplib::Request&, httplib::Response& res) {
        // Cut after one whole piece (1 MiB), which the partial file keeps.
        send_body_cut_after(res, std::string(3 * 1048576, 'z'), 1048576 + 65536);
    });
    answer("GET", "/models/m/files", R"({"code":0,"data":[{"filePath":"f.bin","fileSize":3145728}]})");
    const RunResult download = run({"models", "download", "m", "f.bin"});
    EXPECT_EQ(download.status, 1);
    ASSERT_EQ(lines_of(download.err).size(), 2u) << download.err;
    EXPECT_EQ(lines_of(download.err)[0].rfind("Error: TransportError: ", 0), 0u) << download.err;
    EXPECT_EQ(lines_of(download.err)[1], RESUME_HINT);

    write_file(work_ / "big" / "a.bin", std::string(2 * 1048576 + 5, 'q'));
    answer("POST", "/upload-sessions",
           R"({"code":0,"data":{"sessionId":"S","files":[{"action":"upload","path":"/big/a.bin","fileId":"F","partCount":3}]}})");
    answer("PUT", "/upload-sessions/S/files/F/parts/1", R"({"code":0})");
    answer("PUT", "/upload-sessions/S/files/F/parts/2", 500, "{}");
    const RunResult upload = run({"models", "upload", "m", "big", "-c", "1048576"});
    EXPECT_EQ(upload.status, 1);
    ASSERT_EQ(lines_of(upload.err).size(), 2u) << upload.err;
    EXPECT_EQ(lines_of(upload.err)[0].rfind("Error: HttpStatusError: ", 0), 0u) << upload.err;
    EXPECT_EQ(lines_of(upload.err)[1], RESUME_HINT);
}

// Data kept, but the rerun would meet the same failure: a refusal, bytes that
// failed their check, the file system. Only the network or a busy service
// may mend, and only then does the hint promise a resume.
TEST_F(Failures, KeptDataHintsAtAResumeOnlyWhereARerunCanGetPast) {
    const std::string kept(1048576, 'z');
    const struct {
        const char* name;
        int status;            // the content request's answer; 0: none is sent
        bool target_is_folder;  // a folder where the file lands: the rename fails
        const char* kind;
        std::string hint;       // empty: the error line stands alone
    } cases[] = {
        {"a missing file", 404, false, "HttpStatusError", ""},
        {"a refused request", 400, false, "HttpStatusError", ""},
        {"a refused key", 403, false, "HttpStatusError", DOCTOR_HINT},
        {"a busy service", 503, false, "HttpStatusError", RESUME_HINT},
        {"a target that cannot be replaced", 0, true, "FileSystemError", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_ / "f.bin");
        write_file(work_ / "f.bin.part", kept);
        if (c.target_is_folder) write_file(work_ / "f.bin" / "inside", "x");
        const int64_t listed = c.status == 0 ? static_cast<int64_t>(kept.size()) : 3 * 1048576;
        answer("GET", "/models/m/files",
               R"({"code":0,"data":[{"filePath":"f.bin","fileSize":)" + std::to_string(listed) + "}]}");
        on("GET", "/models/m/files/content", [status = c.status](const httplib::Request&, httplib::Response& res) {
            res.status = status == 0 ? 500 : status;
            send_body_cut_after(res, "{}", 2);  // not cut: the answer as a whole, whatever range was asked
        });
        const RunResult download = run({"models", "download", "m", "f.bin"});
        EXPECT_EQ(download.status, 1);
        const std::vector<std::string> lines = lines_of(download.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(std::string("Error: ") + c.kind + ": ", 0), 0u) << download.err;
        EXPECT_EQ(lines.size(), c.hint.empty() ? 1u : 2u) << download.err;
        if (!c.hint.empty() && lines.size() == 2) {
            EXPECT_EQ(lines[1], c.hint);
        }
        EXPECT_EQ(read_file(work_ / "f.bin.part"), kept);
    }

    // Bytes that fail their check are set aside: fetched afresh, not resumed.
    fs::remove_all(work_ / "f.bin");
    fs::remove(work_ / "f.bin.part");
    answer("GET", "/models/m/files",
           R"({"code":0,"data":[{"filePath":"f.bin","fileSize":3,"contentHash":")" + reference_md5("other") +
               R"("}]})");
    answer("GET", "/models/m/files/content", 200, "zzz");
    const RunResult mismatch = run({"models", "download", "m", "f.bin"});
    EXPECT_EQ(mismatch.status, 1);
    ASSERT_EQ(lines_of(mismatch.err).size(), 2u) << mismatch.err;
    EXPECT_EQ(lines_of(mismatch.err)[0].rfind("Error: IntegrityError: ", 0), 0u) << mismatch.err;
    EXPECT_NE(lines_of(mismatch.err)[1].find("fetch the file afresh"), std::string::npos) << mismatch.err;
}

// The service holds a part of the session; a second one is refused. A part
// too large is worth a smaller part size, never the same command again.
TEST_F(Failures, UploadHintsAtAResumeOnlyWhereARerunCanGetPastAndAtASmallerPartSizeForATooLargeOne) {
    write_file(work_ / "big" / "a.bin", std::string(4 * 1048576 + 5, 'q'));
    const auto smaller_parts = [](const std::string& size) {
        return "提示 / Hint: 服务拒收 " + size +
               " 字节的分片，请用 -c（--chunk-size）指定更小的分片大小后再次上传（至少 1048576）/ the service "
               "refuses parts of " +
               size + " bytes: upload again with a smaller part size, -c BYTES (at least 1048576).";
    };
    const struct {
        const char* name;
        int status;
        const char* chunk_size;
        int part_count;
        std::string hint;
    } cases[] = {
        {"a part too large", 413, "2097152", 3, smaller_parts("2097152")},
        {"a part too large at the least part size", 413, "1048576", 5, ""},
        {"a refused part", 400, "1048576", 5, ""},
        {"a refused key", 401, "1048576", 5, DOCTOR_HINT},
        {"a busy service", 503, "1048576", 5, RESUME_HINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("POST", "/upload-sessions",
               R"({"code":0,"data":{"sessionId":"S","files":[{"action":"upload","path":"/big/a.bin","fileId":"F",)"
               R"("partCount":)" + std::to_string(c.part_count) + R"(,"uploadedParts":[1]}]}})");
        answer("PUT", "/upload-sessions/S/files/F/parts/2", c.status, "{}");
        const RunResult upload = run({"models", "upload", "m", "big", "-c", c.chunk_size});
        EXPECT_EQ(upload.status, 1);
        const std::vector<std::string> lines = lines_of(upload.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("Error: HttpStatusError: HTTP " + std::to_string(c.status), 0), 0u) << upload.err;
        EXPECT_EQ(lines.size(), c.hint.empty() ? 1u : 2u) << upload.err;
        if (!c.hint.empty() && lines.size() == 2) {
            EXPECT_EQ(lines[1], c.hint);
        }
    }
}

// Nothing kept, nothing to resume: the error line stands alone.
TEST_F(Failures, FailureWithoutKeptDataHasNoHint) {
    answer("GET", "/models/m/files/content", 404, "{}");
    const RunResult download = run({"models", "download", "m", "f.bin"});
    EXPECT_EQ(download.status, 1);
    EXPECT_EQ(lines_of(download.err).size(), 1u) << download.err;

    answer("POST", "/upload-sessions",
           R"({"code":0,"data":{"sessionId":"S","files":[{"action":"upload","path":"/up/a.bin","fileId":"F","partCount":1}]}})");
    answer("PUT", "/upload-sessions/S/files/F/parts/1", 500, "{}");
    const RunResult upload = run({"models", "upload", "m", "up"});
    EXPECT_EQ(upload.status, 1);
    EXPECT_EQ(lines_of(upload.err).size(), 1u) << upload.err;

    answer("GET", "/models", 500, "{}");
    const RunResult list = run({"models", "list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(lines_of(list.err).size(), 1u) << list.err;
}

// The configuration or the key is the problem: the hint names the doctor.
TEST_F(Failures, ConfigurationAndKeyProblemsHintAtTheDoctor) {
    for (const int status : {401, 403}) {
        answer("GET", "/models", status, R"({"code":401,"message":"bad key"})");
        const RunResult refused = run({"models", "list"});
        EXPECT_EQ(refused.status, 1);
        ASSERT_EQ(lines_of(refused.err).size(), 2u) << refused.err;
        EXPECT_EQ(lines_of(refused.err)[0].rfind("Error: HttpStatusError: HTTP " + std::to_string(status), 0), 0u)
            << refused.err;
        EXPECT_EQ(lines_of(refused.err)[1], DOCTOR_HINT);
    }
    for (const char* conf : {"", "apikey=\n", "apikey=\xff\n"}) {
        SCOPED_TRACE(conf);
        TempDir home;
        if (*conf != '\0') write_server_conf(home.path(), conf);
        const RunResult result =
            run_tarvik({"models", "list", "--debug", "local"}, {.home = home.path(), .cwd = work_.path()});
        EXPECT_EQ(result.status, 1);
        ASSERT_EQ(lines_of(result.err).size(), 2u) << result.err;
        EXPECT_EQ(lines_of(result.err)[1], DOCTOR_HINT);
    }
    EXPECT_EQ(server_.requests().size(), 2u);  // the two refusals only
}
