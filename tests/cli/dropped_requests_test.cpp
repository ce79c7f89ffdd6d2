// A service (or a proxy) that closes a kept-alive connection without
// answering the request just sent on it: a request that changes state on
// the service reaches it at most once, and every sending of a request shows
// in the trace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class DroppedRequests : public ::testing::Test {
protected:
    DroppedRequests() : lock_(LOCAL_PORT) {
        write_server_conf(home_.path(), TEST_SERVER_CONF);
        write_file(work_.path() / "a.bin", std::string(3000, 'a'));
    }

    RunResult run(std::vector<std::string> args) {
        RunOptions options;
        options.home = home_.path();
        options.cwd = work_.path();
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, options);
    }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
};

// The first time the request comes on a connection already used, the
// connection closes without an answer; it is answered on any other.
TEST_F(DroppedRequests, ARequestThatChangesStateReachesTheServiceAtMostOnceAndAGetIsTracedEachTimeItGoes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string method;
        std::string path;  // of the dropped request
        int status;
        size_t received;  // times the service receives it
    };
    const std::string upload_path = api_path("/upload-sessions/sess-1");
    const std::vector<Case> cases = {
        {"upload part", {"models", "upload", "m", "a.bin", "-r", "a.bin"}, "PUT", upload_path + "/files/f1/parts/1", 1,
         1},
        {"completion", {"models", "upload", "m", "a.bin", "-r", "a.bin"}, "POST", upload_path + "/complete", 1, 1},
        // Sending a GET again on a new connection is safe; the trace shows it.
        {"file content", {"models", "download", "m", "a.bin", "-o", "out/"}, "GET",
         api_path("/models/m/files/content"), 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> dropped = false;
        RawServer server(LOCAL_PORT, [&](const RawRequest& request) {
            if (request.method == c.method && request.path() == c.path && request.connection == 1 && !dropped.exchange(true)) {
                return RawReply{{}, 0, true};
            }
            const std::string path = request.path();
            if (path == api_path("/upload-sessions")) {
                return RawReply{{raw_json_answer(
                    R"({"sessionId":"sess-1","files":[{"action":"upload","path":"/a.bin","fileId":"f1","partCount":1,"uploadedParts":[]}]})")}};
            }
            if (path == api_path("/models/m/files")) {
                return RawReply{{raw_json_answer(R"([{"filePath":"/a.bin","fileSize":5}])")}};
            }
            if (path == api_path("/models/m/files/content")) {
                return RawReply{{raw_answer("200 OK", {}, "hello", 5)}};
            }
            return RawReply{{raw_json_answer(R"({"ok":true})")}};
        });
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        size_t received = 0;
        for (const RawRequest& request : server.requests()) {
            if (request.method == c.method && request.path() == c.path) ++received;
        }
        EXPECT_TRUE(dropped) << "the request never came on a reused connection";
        EXPECT_EQ(received, c.received) << result.err;
        EXPECT_EQ(count_of(result.out, "[debug] " + c.method + " " + LOCAL_URL + c.path + "\n"), c.received)
            << result.out;
        if (c.status == 0) {
            EXPECT_EQ(read_file(work_.path() / "out" / "a.bin"), "hello");
        }
    }
}

}  // namespace
