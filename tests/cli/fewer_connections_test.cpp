// A service that takes fewer connections at once than the jobs a user
// asked for: the transfers queue on the connections that work and the run
// finishes at their pace, whether the service resets the extra connections
// or leaves them unheard.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// More files than the 32 jobs the run asks for, and ten times the connections served, so transfers
// have to wait for one another: 40 files, 32 jobs, 4 connections.
constexpr int FILES = 40;
constexpr int SERVED = 4;

std::string name_of(int index) { return "f" + std::to_string(index) + ".bin"; }
// Each index gets its own content, so a file saved under another's name is noticed. The letter
// repeats after 26 files, but the length does not: files 0 and 26 are both all 'a', with 1000 and
// 1026 bytes.
std::string content_of(int index) { return std::string(1000 + static_cast<size_t>(index), static_cast<char>('a' + index % 26)); }

class FewerConnections : public ::testing::TestWithParam<ConnectionLimit::Beyond> {
protected:
    FewerConnections() : lock_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env) {
        RunOptions options;
        options.home = home_.path();
        options.cwd = work_.path();
        options.env = std::move(env);
        options.env["TARVIK_JOBS"] = "32";
        // The client's patience with a connection the service does not take
        // (5 s in the program), shortened: what it decides stays the same.
        options.env["TARVIK_TEST_CONNECT_PATIENCE_MS"] = "500";
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, options);
    }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
};

TEST_P(FewerConnections, ADownloadFinishesOnTheConnectionsTheServiceTakes) {
    std::string listing = "[";
    for (int i = 0; i < FILES; ++i) {
        if (i > 0) listing += ",";
        listing += R"({"filePath":"/)" + name_of(i) + R"(","fileSize":)" + std::to_string(content_of(i).size()) + "}";
    }
    listing += "]";
    RawServer server(
        LOCAL_PORT,
        [&](const RawRequest& request) {
            if (request.path() == api_path("/models/m/files")) return RawReply{{raw_json_answer(listing)}};
            const std::string path = request.query_value("path");
            const int index = std::stoi(path.substr(2));
            const std::string body = content_of(index);
            return RawReply{{raw_answer("200 OK", {}, body, body.size())}};
        },
        {}, ConnectionLimit{SERVED, GetParam()});
    // No retries: nothing of a request went out, or it was a GET.
    const RunResult result = run({"models", "download", "m", "-o", "out"}, {});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (int i = 0; i < FILES; ++i) EXPECT_EQ(read_file(work_.path() / "out" / "m" / name_of(i)), content_of(i)) << i;
    EXPECT_LE(server.connections(), 2 * SERVED);
}

TEST_P(FewerConnections, AnUploadFinishesAndSendsEachPartOnceTheServiceTookIt) {
    fs::create_directories(work_.path() / "dir");
    std::string plan = "[";
    for (int i = 0; i < FILES; ++i) {
        write_file(work_.path() / "dir" / name_of(i), content_of(i));
        if (i > 0) plan += ",";
        plan += R"({"action":"upload","path":"/dir/)" + name_of(i) + R"(","fileId":"f)" + std::to_string(i) +
                R"(","partCount":1,"uploadedParts":[]})";
    }
    plan += "]";
    RawServer server(
        LOCAL_PORT,
        [&](const RawRequest& request) {
            if (request.path() == api_path("/upload-sessions")) {
                return RawReply{{raw_json_answer(R"({"sessionId":"s1","files":)" + plan + "}")}};
            }
            return RawReply{{raw_json_answer(R"({"ok":true})")}};
        },
        {}, ConnectionLimit{SERVED, GetParam()});
    // A reset part may have been taken: only a retry sends it again.
    const RunResult result = run({"models", "upload", "m", "dir"}, {{"TARVIK_RETRIES", "3"}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::map<std::string, int> received;
    for (const RawRequest& request : server.requests()) ++received[request.path()];
    for (int i = 0; i < FILES; ++i) {
        EXPECT_EQ((received[api_path("/upload-sessions/s1/files/f" + std::to_string(i) + "/parts/1")]), 1) << i;
    }
    EXPECT_EQ(received[api_path("/upload-sessions/s1/complete")], 1);
}

// The returned names become part of the test names, so they must differ and hold only characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(ExtraConnections, FewerConnections,
                         ::testing::Values(ConnectionLimit::Beyond::Reset, ConnectionLimit::Beyond::Unheard),
                         [](const auto& info) {
                             return info.param == ConnectionLimit::Beyond::Reset ? std::string("Reset")
                                                                                 : std::string("Unheard");
                         });

}  // namespace
