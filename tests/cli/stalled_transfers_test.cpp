// The two transfers, an upload part and a file's content, have no time-out:
// a service that sends nothing for longer than any stall limit is waited
// for, on a connection whose TCP keep-alive probes would find a peer that is
// gone. With `stall_timeout` a transfer that moves no byte that long fails,
// a failure on the way that `retries` tries again from the bytes it has.
// The test binary stands TARVIK_TEST_TRANSFER_STALL_MS milliseconds for a
// stall limit's seconds, so no test waits them; with no `stall_timeout` it
// gives no limit at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/test_constants.hpp"
#include "support/run_binary.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int PORT = testing_support::LOCAL_PORT;
const std::string CONTENT = testing_support::api_path("/models/m/files/content");
const std::string LISTING = testing_support::api_path("/models/m/files");
const std::string SESSIONS = testing_support::api_path("/upload-sessions");
const std::string PART_ONE = SESSIONS + "/s1/files/f1/parts/1";
const std::string COMPLETE = SESSIONS + "/s1/complete";
// What a stall limit stands for in the test binary, and what it prints.
const std::string SHORT_STALL_MS = "200";
const std::string STALL_CAUSE = "no data moved for 0.2 s";

// Bytes that differ from place to place, so a splice shows.
std::string file_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 997) % 251);
    return bytes;
}

constexpr size_t PIECE = 1048576;  // what a download writes to its partial file at a time
const std::string FILE_BYTES = file_bytes(PIECE + 5000);
constexpr size_t FIRST_BYTES = PIECE + 1000;  // what a content answer sends before it pauses

// Holds an answer before its last write until the test opens it.
class Gate {
public:
    // Called on the server's thread.
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

// Declared after the server: opens the gate on every way out, so that the
// server's thread held there ends and the server can stop.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// The answer to a content request: the whole file, or the rest from its
// range; `gate`: the first FIRST_BYTES of the body, then the rest once the
// gate opens.
RawReply content_answer(const RawRequest& request, Gate* gate) {
    const std::string range = request.header("Range");
    const size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
    const std::string head =
        range.empty() ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FILE_BYTES.size()) + "\r\n\r\n"
                      : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(FILE_BYTES.size() - 1) + "/" + std::to_string(FILE_BYTES.size()) +
                            "\r\nContent-Length: " + std::to_string(FILE_BYTES.size() - from) + "\r\n\r\n";
    if (gate == nullptr) return RawReply{{head + FILE_BYTES.substr(from)}};
    RawReply reply{{head + FILE_BYTES.substr(from, FIRST_BYTES), FILE_BYTES.substr(from + FIRST_BYTES)}};
    reply.before_last_write = [gate] { gate->hold(); };
    return reply;
}

RawReply listing_answer() {
    return RawReply{{raw_json_answer(R"([{"filePath":"/a.bin","fileSize":)" + std::to_string(FILE_BYTES.size()) +
                                     R"(,"contentHash":")" + reference_md5(FILE_BYTES) + R"("}])")}};
}

RawReply session_answer() {
    return RawReply{{raw_json_answer(
        R"({"sessionId":"s1","files":[{"action":"upload","path":"/a.bin","fileId":"f1","partCount":1,"uploadedParts":[]}]})")}};
}

// A part's answer, whole once the gate opens.
RawReply part_answer(Gate* gate) {
    RawReply reply{{"", raw_json_answer(R"({"ok":true})")}};
    if (gate != nullptr) reply.before_last_write = [gate] { gate->hold(); };
    return reply;
}

// The socket inodes that process `pid` holds open.
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The keep-alive timer of process `pid`'s established connection to `port`:
// hundredths of a second to its next probe, or nullopt while it has no such
// connection with one running.
std::optional<long> keep_alive_timer(pid_t pid, int port) {
    const std::set<std::string> inodes = sockets_of(pid);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "01" || inodes.count(inode) == 0) continue;
        if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
        // "02:000010D1": timer 2, the keep-alive timer, and when it fires.
        if (timer.rfind("02:", 0) == 0) return std::stol(timer.substr(3), nullptr, 16);
    }
    return std::nullopt;
}

struct Transfer {
    const char* name;
    std::vector<std::string> args;
    // The server's answers; `gate` holds the transfer's first request.
    std::function<RawReply(const RawRequest&, Gate* gate)> answer;
    std::string transfer_path;  // the path of the transfer's requests
};

std::vector<Transfer> transfers() {
    return {
        {"a file's content",
         {"models", "download", "m", "-o", "out"},
         [](const RawRequest& request, Gate* gate) {
             return request.path() == LISTING ? listing_answer() : content_answer(request, gate);
         },
         CONTENT},
        {"an upload part answered late",
         {"models", "upload", "m", "a.bin", "-r", "a.bin"},
         [](const RawRequest& request, Gate* gate) {
             if (request.path() == SESSIONS) return session_answer();
             return part_answer(request.path() == PART_ONE ? gate : nullptr);
         },
         PART_ONE},
    };
}

class StalledTransfers : public ::testing::Test {
protected:
    StalledTransfers() : lock_(PORT) {
        write_server_conf(home_.path(), "apikey=test-key-123456\n");
        write_file(work_.path() / "a.bin", FILE_BYTES);
    }

    RunOptions options(std::map<std::string, std::string> env) const {
        RunOptions run;
        run.home = home_.path();
        run.cwd = work_.path();
        run.env = std::move(env);
        run.env["TARVIK_TEST_TRANSFER_STALL_MS"] = SHORT_STALL_MS;
        return run;
    }

    static std::vector<std::string> with_debug(std::vector<std::string> args) {
        args.insert(args.end(), {"--debug", "local"});
        return args;
    }

    static size_t requests_to(const RawServer& server, const std::string& path) {
        size_t count = 0;
        for (const RawRequest& request : server.requests()) count += request.path() == path ? 1 : 0;
        return count;
    }

    void expect_done(const Transfer& transfer, const RawServer& server) const {
        if (transfer.transfer_path == CONTENT) {
            EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin") == FILE_BYTES);
            EXPECT_FALSE(fs::exists(work_.path() / "out" / "m" / "a.bin.part"));
        } else {
            EXPECT_EQ(requests_to(server, COMPLETE), 1u);
        }
    }

    PortLock lock_;
    TempDir home_;
    TempDir work_;
};

// Without `stall_timeout` the service's silence, far longer than the limit
// the test binary would stand for one, is waited out; meanwhile the
// connection probes its peer every 45 s at most.
TEST_F(StalledTransfers, WithoutAStallTimeoutASilentServiceIsWaitedFor) {
    for (const Transfer& transfer : transfers()) {
        SCOPED_TRACE(transfer.name);
        fs::remove_all(work_.path() / "out");
        Gate gate;
        std::atomic<int> transfer_requests = 0;
        RawServer server(PORT, [&](const RawRequest& request) {
            const bool first = request.path() == transfer.transfer_path && transfer_requests++ == 0;
            return transfer.answer(request, first ? &gate : nullptr);
        });
        OpenOnExit opener{gate};
        StartedBinary binary(with_debug(transfer.args), options({}));
        ASSERT_TRUE(gate.wait_until_held());
        EXPECT_TRUE(binary.wait_until([&binary] {
            const std::optional<long> timer = keep_alive_timer(binary.pid(), PORT);
            return timer && *timer <= 45 * 100;
        })) << "no keep-alive probe within 45 s on the transfer's connection";
        // Well past the 200 ms a stall limit would stand for.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gate.open();
        const RunResult result = binary.finish();
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(transfer_requests, 1);
        expect_done(transfer, server);
    }
}

// With `stall_timeout` the transfer fails as a stall, keeping what it has;
// with `retries` it goes on from there and completes.
TEST_F(StalledTransfers, WithAStallTimeoutATransferThatMovesNothingFailsAndRetriesGoOn) {
    struct Case {
        const char* name;
        std::string conf_line;
        std::map<std::string, std::string> env;
        bool completes;
    };
    const Case cases[] = {
        {"from the variable", "", {{"TARVIK_STALL_TIMEOUT", "1"}}, false},
        {"from the file", "stall_timeout=600\n", {}, false},
        {"with retries", "", {{"TARVIK_STALL_TIMEOUT", "1"}, {"TARVIK_RETRIES", "2"}}, true},
    };
    for (const Transfer& transfer : transfers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(transfer.name) + ", " + c.name);
            fs::remove_all(work_.path() / "out");
            write_server_conf(home_.path(), "apikey=test-key-123456\n" + c.conf_line);
            Gate gate;
            std::atomic<int> transfer_requests = 0;
            RawServer server(PORT, [&](const RawRequest& request) {
                const bool first = request.path() == transfer.transfer_path && transfer_requests++ == 0;
                return transfer.answer(request, first ? &gate : nullptr);
            });
            // The gate opens only once the binary has ended.
            OpenOnExit opener{gate};
            const RunResult result = run_tarvik(with_debug(transfer.args), options(c.env));
            if (c.completes) {
                ASSERT_EQ(result.status, 0) << result.out << result.err;
                EXPECT_EQ(transfer_requests, 2);
                EXPECT_NE(result.out.find("retry 1/2 in "), std::string::npos) << result.out;
                EXPECT_NE(result.out.find(STALL_CAUSE), std::string::npos) << result.out;
                expect_done(transfer, server);
                if (transfer.transfer_path == CONTENT) {
                    // The bytes that came before the stall are not asked for again.
                    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(FIRST_BYTES) + "-");
                }
                continue;
            }
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_EQ(transfer_requests, 1);
            EXPECT_NE(result.err.find("Error: TransportError: "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("stalled: " + STALL_CAUSE), std::string::npos) << result.err;
            EXPECT_EQ(requests_to(server, COMPLETE), 0u);
            if (transfer.transfer_path == CONTENT) {
                // Its whole pieces stay for a rerun.
                EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin.part") == FILE_BYTES.substr(0, PIECE));
                EXPECT_FALSE(fs::exists(work_.path() / "out" / "m" / "a.bin"));
                EXPECT_NE(result.err.find("run the same command again to resume"), std::string::npos) << result.err;
            }
        }
    }
}

// A value that is no whole number of seconds from 1 stops both transfer
// commands before any request, naming it and where it came from; the other
// commands never read it.
TEST_F(StalledTransfers, AStallTimeoutThatIsNoWholeNumberOfSecondsStopsTransfersBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string variable;  // "-": unset
        std::string conf_line;
        std::string shown;
    };
    const Case cases[] = {
        {"zero", "0", "", "\"0\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"negative", "-30", "", "\"-30\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"a fraction", "1.5", "", "\"1.5\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"with a unit", "30s", "", "\"30s\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"empty", "", "", "\"\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"words in the file", "-", "stall_timeout=never\n", "\"never\" from 'stall_timeout' in "},
        {"empty in the file", "-", "stall_timeout=\n", "\"\" from 'stall_timeout' in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_server_conf(home_.path(), "apikey=test-key-123456\n" + c.conf_line);
        std::map<std::string, std::string> env;
        if (c.variable != "-") env["TARVIK_STALL_TIMEOUT"] = c.variable;
        RawServer server(PORT, [](const RawRequest&) { return RawReply{{raw_json_answer("[]")}}; });
        for (const Transfer& transfer : transfers()) {
            const RunResult result = run_tarvik(with_debug(transfer.args), options(env));
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find("停滞超时无效 / invalid stall timeout: " + c.shown), std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find("allowed: a whole number, at least 1"), std::string::npos) << result.err;
        }
        EXPECT_TRUE(server.requests().empty());
        const RunResult listed = run_tarvik(with_debug({"models", "list"}), options(env));
        EXPECT_EQ(listed.status, 0) << listed.err;
    }
}

}  // namespace
