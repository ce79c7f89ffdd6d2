// Inputs that would crash or hang a careless client: answers nested without
// end, and FIFOs where a configuration file or an upload source should be.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {


// Gives the built client answers and files that could exhaust its stack or memory or block it for
// good, and checks that it ends with an error naming the cause; one test checks that nesting below
// the limit is still accepted. Tests on the fixture program its server first and then call run,
// which sends the command there with --debug local and bounds it in time. The last test uses a raw
// server instead, because it needs a declared length that does not match the body.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Inserts data as it stands, without quoting, so the caller must pass JSON text. The wrapper
// itself adds one level of nesting.
std::string envelope(const std::string& data) { return R"({"code":0,"message":"ok","data":)" + data + "}"; }

class HostileInputs : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so home_ already exists when the
    // body writes the configuration into it.
    HostileInputs() : lock_(LOCAL_PORT), server_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    /// Every endpoint a command reads JSON from answers with `data`.
    void answer_everything_with(const std::string& data) {
        const std::string body = envelope(data);
        for (const char* method : {"GET", "POST"}) {
            // The handler captures a copy of the body because it runs after this method has
            // returned.
            server_.on(method, API_BASE + "/.*", [body](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "application/json");
            });
        }
    }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        // args is a copy, so the command tables of the callers stay unchanged.
        args.insert(args.end(), {"--debug", "local"});
        // The working directory is dir_, which is why tests can use relative names such as out and
        // w.bin. The time limit turns a hang into a failure.
        return run_tarvik(args, RunOptions{.home = home_.path(), .env = std::move(env), .cwd = dir_.path(),
                                           .timeout_seconds = 60});
    }

    // Declared before server_, so the port is locked before the server starts and released after
    // it has stopped.
    PortLock lock_;
    TestServer server_;
    TempDir home_;
    TempDir dir_;
};

TEST_F(HostileInputs, DeeplyNestedAnswersFailAsMalformedJsonInEveryCommand) {
    fs::create_directories(dir_ / "empty");
    const std::vector<std::vector<std::string>> commands = {
        {"models", "list"},
        {"models", "detail", "m"},
        {"models", "download", "m", "-o", "out"},
    };
    for (const size_t depth : {size_t{1001}, size_t{100000}}) {
        answer_everything_with(nested_arrays(depth));
        for (const auto& command : commands) {
            SCOPED_TRACE(command[1] + " at depth " + std::to_string(depth));
            const RunResult result = run(command);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find("JsonDecodeError"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("1000"), std::string::npos) << result.err;
        }
    }
    // The upload's completion answer: the session is planned normally.
    server_.on("POST", API_BASE + "/upload-sessions",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(envelope(R"({"sessionId":"s1","files":[]})"), "application/json");
               });
    server_.on("POST", API_BASE + "/upload-sessions/s1/complete",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(envelope(nested_arrays(100000)), "application/json");
               });
    const RunResult upload = run({"models", "upload", "m", "empty"});
    EXPECT_EQ(upload.status, 1) << upload.err;
    EXPECT_NE(upload.err.find("JsonDecodeError"), std::string::npos) << upload.err;
}

TEST_F(HostileInputs, NestingUpToTheLimitIsStillRead) {
    // Brackets inside strings do not count as nesting.
    answer_everything_with("{\"readmeContent\":\"" + std::string(5000, '[') + "\",\"deep\":" + nested_arrays(900) +
                           "}");
    // The answer nests 902 levels: 900 arrays, the data object and the envelope, which is below
    // 1000. The 5000 brackets in the string would exceed the limit if they were counted.
    const RunResult result = run({"models", "detail", "m"});
    EXPECT_EQ(result.status, 0) << result.err;
}

// An answer that never ends fails once it passes the cap (shortened here to
// 1 MiB), as a malformed answer that another attempt would not mend. The
// server gives up after 64 MiB, so a client without a cap fails too, but
// otherwise.
TEST_F(HostileInputs, EndlessAnswerFailsAtTheCapNamingTheRequestAndIsNotRetried) {
    // Atomic because the handler counts on a server thread while the test reads the total on its
    // own.
    std::atomic<int> requests{0};
    server_.on("GET", API_BASE + "/models", [&requests](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // A chunked answer declares no length, so the client cannot refuse it from the headers and
        // has to count what arrives.
        res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            // 18 is the length of this opening in bytes; it must change together with the text.
            if (offset == 0) return sink.write(R"({"code":0,"data":[)", 18);
            if (offset > 64 * 1024 * 1024) {
                sink.done();
                return true;
            }
            // Spaces are legal between JSON tokens, so the text stays a valid beginning and size
            // alone is at fault. The opening and 16 of these blocks make 18 + 1048576 = 1048594
            // bytes, just past the shortened cap.
            const std::string entries(64 * 1024, ' ');
            return sink.write(entries.data(), entries.size());
        });
    });
    // Retries are allowed here on purpose; otherwise a count of one request would prove nothing.
    const RunResult result = run({"models", "list"}, {{"TARVIK_TEST_ANSWER_CAP_BYTES", "1048576"},
                                                      {"TARVIK_RETRIES", "3"}});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("JsonDecodeError"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("GET http://127.0.0.1:" + std::to_string(LOCAL_PORT) + API_BASE + "/models"),
              std::string::npos) << result.err;
    EXPECT_NE(result.err.find("larger than 1048576 bytes (1 MiB)"), std::string::npos) << result.err;
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(HostileInputs, FifoAsConfigurationFileFailsInsteadOfHanging) {
    // The constructor wrote a regular file here, and mkfifo fails on a path that exists.
    fs::remove(home_ / ".ZAVR" / "server.conf");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    // ASSERT stops the test if the FIFO was not made, as it would then check a missing file
    // instead.
    ASSERT_EQ(::mkfifo((home_ / ".ZAVR" / "server.conf").c_str(), 0644), 0);
    const RunResult doctor = run({"doctor"});
    EXPECT_EQ(doctor.status, 1) << doctor.err;
    // doctor reports its findings on stdout, whereas models list below reports the failure on
    // stderr.
    EXPECT_NE(doctor.out.find("FAIL"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("not a regular file"), std::string::npos) << doctor.out;
    const RunResult list = run({"models", "list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("server.conf"), std::string::npos) << list.err;
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HostileInputs, UploadSourceReplacedByAFifoAfterTheScanFailsNamingIt) {
    const fs::path source = dir_ / "w.bin";
    write_file(source, std::string(4096, 'w'));
    // The session request serves as the hook for the swap: the client has already examined the
    // file when it asks for a session, and has not yet sent its content.
    server_.on("POST", API_BASE + "/upload-sessions",
               [source](const httplib::Request&, httplib::Response& res) {
                   // Between the scan and the send, the file becomes a FIFO.
                   fs::remove(source);
                   ::mkfifo(source.c_str(), 0644);
                   // The answer asks for one part of the file, so the client must open the path
                   // again and meets the FIFO.
                   res.set_content(envelope(R"({"sessionId":"s1","files":[{"action":"upload","path":"/w.bin",)"
                                            R"("fileId":"f1","partCount":1}]})"),
                                   "application/json");
               });
    const RunResult result = run({"models", "upload", "m", "w.bin"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("w.bin"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
}

// A declared length beyond the cap (1 GiB) fails at the headers: nothing is
// set aside for it, and no byte more is awaited.
TEST(HostileAnswers, AnswerDeclaringMoreThanTheCapFailsBeforeItsBody) {
    PortLock lock(LOCAL_PORT);
    // Sends the first 10 bytes of a body but declares 4294967296, which is 4 GiB and four times
    // the cap. Cut to 32 bits, that length would become 0 and seem harmless.
    RawServer raw(LOCAL_PORT, [](const RawRequest&) {
        return RawReply{.writes = {raw_answer("200 OK", {"Content-Type: application/json"}, "{\"code\":0,",
                                              size_t{4294967296})},
                        .close = true};
    });
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    const RunResult result = run_tarvik({"models", "detail", "名字", "--debug", "local"},
                                        RunOptions{.home = home.path(), .env = {{"TARVIK_RETRIES", "3"}},
                                                   .timeout_seconds = 60});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("JsonDecodeError"), std::string::npos) << result.err;
    // The name must appear as it was typed, not in its percent-encoded form.
    EXPECT_NE(result.err.find("GET " + LOCAL_URL + API_BASE + "/models/名字"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("larger than 1073741824 bytes (1024 MiB)"), std::string::npos) << result.err;
    // One request despite TARVIK_RETRIES=3 shows that an oversized answer is not tried again.
    EXPECT_EQ(raw.requests().size(), 1U);
}

}  // namespace
