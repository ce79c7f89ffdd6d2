// Piped, a transfer under way prints a status line at the interval that
// `progress_interval` sets: the service holds the rest of the body until the
// test has read a status line on the program's standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr size_t MiB = 1048576;
const std::string LIST_PATH = api_path("/models/m/files");

}  // namespace

TEST(PipedProgress, StatusLinesComeAtTheProgressIntervalWhileABodyIsHeld) {
    // Declared ahead of the server, the lock is released after the server is gone, so no other
    // holder meets a port still in use.
    PortLock lock(LOCAL_PORT);
    TempDir home;
    TempDir work;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    // With 1 MiB sent ahead of the hold, 1 of 3 MiB is the 33% that the awaited status line shows.
    const std::string bytes(3 * MiB, 'x');
    const Json listing = Json::array({{{"filePath", "/b.bin"}, {"fileSize", bytes.size()}}});
    std::promise<void> release;
    // A shared future can be copied into each reply and waited on more than once, which a plain
    // future does not allow.
    std::shared_future<void> released = release.get_future().share();
    RawServer server(LOCAL_PORT, [&](const RawRequest& request) {
        // The listing is answered at once. Any other path gets the file's body in two writes, the
        // second of them held.
        if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
        RawReply reply{{raw_answer("200 OK", {}, "", bytes.size()) + bytes.substr(0, MiB), bytes.substr(MiB)}};
        // The wait is bounded, so a run that never shows the status line still ends.
        reply.before_last_write = [released] { released.wait_for(std::chrono::seconds(60)); };
        return reply;
    });
    RunOptions options;
    options.home = home.path();
    options.cwd = work.path();
    options.env["TARVIK_PROGRESS_INTERVAL"] = "1";
    options.stdout_file = work / "stdout.txt";
    StartedBinary run({"models", "download", "m", "-o", "out", "--debug", "local"}, options);
    const bool seen = run.wait_until(
        [&] { return read_file(work / "stdout.txt").find("/b.bin: 1 MB / 3 MB (33%)") != std::string::npos; });
    // Release comes before finish and whether or not the line was seen. Otherwise finish would
    // wait for a program that is itself waiting for the held body.
    release.set_value();
    const RunResult result = run.finish();
    // Asserted only after the program has ended, so an early return leaves no transfer half done.
    ASSERT_TRUE(seen) << read_file(work / "stdout.txt");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(work / "out" / "m" / "b.bin").size(), bytes.size());
}

TEST(PipedProgress, ARefusedProgressIntervalStopsATransferBeforeAnyRequest) {
    PortLock lock(LOCAL_PORT);
    TempDir home;
    TempDir work;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    TestServer server(LOCAL_PORT);
    RunOptions options;
    options.home = home.path();
    options.cwd = work.path();
    options.env["TARVIK_PROGRESS_INTERVAL"] = "0";
    const RunResult result = run_tarvik({"models", "download", "m", "--debug", "local"}, options);
    EXPECT_EQ(result.status, 1);
    // rfind with position 0 tests for a prefix, so the message must open standard error.
    EXPECT_EQ(result.err.rfind("Error: InvalidValueError: 进度间隔无效 / invalid progress interval: \"0\" from the "
                               "environment variable TARVIK_PROGRESS_INTERVAL; allowed: a whole number, at least 1",
                               0),
              0u)
        << result.err;
    // The server is up and could have answered, so an empty list shows that the value was refused
    // first.
    EXPECT_TRUE(server.requests().empty());
}
