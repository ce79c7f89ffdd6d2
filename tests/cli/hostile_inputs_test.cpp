// Inputs that would crash or hang a careless client: answers nested without
// end, and FIFOs where a configuration file or an upload source should be.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {


// Depth n gives 2n bytes, so nested_arrays(2) is "[[]]". The result is well-formed JSON for a
// depth of 1 or more, so only a limit on nesting gives a reader cause to refuse it.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `data` is pasted in as raw JSON, not quoted, so it must be a complete JSON value. The envelope
// object adds one level to whatever nesting `data` has.
std::string envelope(const std::string& data) { return R"({"code":0,"message":"ok","data":)" + data + "}"; }

class HostileInputs : public ::testing::Test {
protected:
    HostileInputs() : lock_(LOCAL_PORT), server_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    /// Every endpoint a command reads JSON from answers with `data`.
    void answer_everything_with(const std::string& data) {
        const std::string body = envelope(data);
        for (const char* method : {"GET", "POST"}) {
            // The handler runs long after this call has returned, so it holds its own copy of the
            // body.
            server_.on(method, API_BASE + "/.*", [body](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "application/json");
            });
        }
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.end(), {"--debug", "local"});
        // The time limit matters here because one failure under test is a command that never
        // returns.
        return run_tarvik(args, RunOptions{.home = home_.path(), .cwd = dir_.path(), .timeout_seconds = 30});
    }

    // Members are built in this order and destroyed in reverse: the port is locked before the
    // server uses it and released only after the server is gone.
    PortLock lock_;
    TestServer server_;
    TempDir home_;
    TempDir dir_;
};

TEST_F(HostileInputs, DeeplyNestedAnswersFailAsMalformedJsonInEveryCommand) {
    // The upload below names this directory as plain "empty", which resolves because run() starts
    // the command in dir_.
    fs::create_directories(dir_ / "empty");
    const std::vector<std::vector<std::string>> commands = {
        {"models", "list"},
        {"models", "detail", "m"},
        {"models", "download", "m", "-o", "out"},
    };
    // 1001 is just past the limit of 1000 that the error must name; 100000 is deep enough to
    // threaten the stack of a parser that recurses per level.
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
                   // With no files in the session there are no parts to send, so the nested
                   // completion answer is what the command fails on.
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
    // The arrays reach 900 levels, and the two objects around them make 902, below 1000. Counting
    // the 5000 brackets in the string would push the answer over the limit.
    const RunResult result = run({"models", "detail", "m"});
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(HostileInputs, FifoAsConfigurationFileFailsInsteadOfHanging) {
    // The constructor has already written this file, and mkfifo fails on a path that exists.
    fs::remove(home_ / ".ZAVR" / "server.conf");
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo((home_ / ".ZAVR" / "server.conf").c_str(), 0644), 0);
    const RunResult doctor = run({"doctor"});
    EXPECT_EQ(doctor.status, 1) << doctor.err;
    // doctor reports its finding on stdout, while the list command below reports on stderr.
    EXPECT_NE(doctor.out.find("FAIL"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("not a regular file"), std::string::npos) << doctor.out;
    const RunResult list = run({"models", "list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("server.conf"), std::string::npos) << list.err;
    // Both commands must give up on the configuration before they send anything.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HostileInputs, UploadSourceReplacedByAFifoAfterTheScanFailsNamingIt) {
    const fs::path source = dir_ / "w.bin";
    // The source has to be a regular file while the command scans it; the session handler swaps it
    // afterwards.
    write_file(source, std::string(4096, 'w'));
    server_.on("POST", API_BASE + "/upload-sessions",
               [source](const httplib::Request&, httplib::Response& res) {
                   // Between the scan and the send, the file becomes a FIFO.
                   fs::remove(source);
                   ::mkfifo(source.c_str(), 0644);
                   // The plan asks for one part of /w.bin, which makes the client go back to the
                   // source after the swap.
                   res.set_content(envelope(R"({"sessionId":"s1","files":[{"action":"upload","path":"/w.bin",)"
                                            R"("fileId":"f1","partCount":1}]})"),
                                   "application/json");
               });
    const RunResult result = run({"models", "upload", "m", "w.bin"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("w.bin"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
}

}  // namespace
