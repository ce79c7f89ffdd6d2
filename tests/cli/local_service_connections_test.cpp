// How many connections the local service serves at once: a client's largest
// jobs setting (32) with every connection held open, a burst of connects
// that arrives while the service cannot accept, and the same through the
// built tarvik binary. The service is a child process on the local port,
// stopped on every way out. Nothing here waits for a time: each step waits
// for a condition (a connect completed, an answer arrived), and the deadline
// only ends a hang as a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/local_service.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

#ifdef TARVIK_LOCAL_SERVICE

constexpr const char* MODEL = "connections-model";
// tarvik's largest jobs setting: the connections one client may open.
constexpr size_t CLIENT_MAX_JOBS = 32;
// Ends a hang as a failure; never a pass/fail threshold.
constexpr auto HANG_GUARD = std::chrono::seconds(90);

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One client connection to the service, spoken to in plain HTTP/1.1.
class Connection {
public:
    /// Starts a non-blocking connect; `established` tells when it is done.
    Connection() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(LOCAL_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }

    /// True once the handshake is complete (the service's kernel took the
    /// connection), false while it is still going; a connect that failed is
    /// closed and never established.
    bool established() {
        if (fd_ < 0) return false;
        pollfd item{fd_, POLLOUT, 0};
        if (::poll(&item, 1, 0) != 1) return false;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    /// Sends a keep-alive request for the model list.
    bool send_request() const {
        return send_text("GET " + api_path("/models") + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + TEST_API_KEY +
                         "\r\n\r\n");
    }

    /// Sends `text` whole.
    bool send_text(const std::string& text) const {
        size_t sent = 0;
        const auto deadline = Clock::now() + HANG_GUARD;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd item{fd_, POLLOUT, 0};
            if (::poll(&item, 1, remaining_ms(deadline)) != 1) return false;
        }
        return true;
    }

    /// Waits until what has arrived holds `text`; false when the connection
    /// closed first.
    bool wait_for_text(const std::string& text) {
        const auto deadline = Clock::now() + HANG_GUARD;
        for (;;) {
            const bool open = read_available();
            if (received_.find(text) != std::string::npos) return true;
            if (!open || remaining_ms(deadline) == 0) return false;
            pollfd item{fd_, POLLIN, 0};
            ::poll(&item, 1, remaining_ms(deadline));
        }
    }

    /// Waits until the service closes the connection; false when the guard
    /// ran out first.
    bool wait_closed() {
        const auto deadline = Clock::now() + HANG_GUARD;
        while (read_available()) {
            if (remaining_ms(deadline) == 0) return false;
            pollfd item{fd_, POLLIN, 0};
            ::poll(&item, 1, remaining_ms(deadline));
        }
        return true;
    }

    /// Reads whatever has arrived; false when the service closed the
    /// connection or it failed.
    bool read_available() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    /// The status of the first whole answer received, which is then taken
    /// off; 0 while it is not whole yet.
    int take_answer() {
        const size_t end = received_.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        const std::string head = received_.substr(0, end);
        size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
            if (const size_t at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        }
        if (received_.size() < end + 4 + length) return 0;
        received_.erase(0, end + 4 + length);
        return head.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(head.substr(9, 3)) : -1;
    }

private:
    int fd_ = -1;
    std::string received_;
};

using Connections = std::vector<std::unique_ptr<Connection>>;

Connections open_connections(size_t count) {
    Connections out;
    for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<Connection>());
    return out;
}

// Waits until every connection's handshake is complete; how many are.
size_t wait_established(const Connections& connections) {
    const auto deadline = Clock::now() + HANG_GUARD;
    for (;;) {
        size_t established = 0;
        std::vector<pollfd> waiting;
        for (const auto& connection : connections) {
            if (connection->established()) {
                ++established;
            } else if (connection->fd() >= 0) {
                waiting.push_back({connection->fd(), POLLOUT, 0});
            }
        }
        if (waiting.empty() || remaining_ms(deadline) == 0) return established;
        ::poll(waiting.data(), waiting.size(), remaining_ms(deadline));
    }
}

// Sends one request on every connection at once, then waits for every
// answer while all of them stay open; the statuses in connection order
// (0: no answer, the connection closed or the guard ended the wait).
std::vector<int> one_request_each(Connections& connections) {
    std::vector<int> statuses(connections.size(), 0);
    for (size_t i = 0; i < connections.size(); ++i) {
        if (!connections[i]->send_request()) statuses[i] = -1;
    }
    const auto deadline = Clock::now() + HANG_GUARD;
    for (;;) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < connections.size(); ++i) {
            if (statuses[i] != 0) continue;
            const bool open = connections[i]->read_available();
            if ((statuses[i] = connections[i]->take_answer()) != 0) continue;
            if (!open) {
                statuses[i] = -1;  // closed before its answer
                continue;
            }
            waiting.push_back({connections[i]->fd(), POLLIN, 0});
        }
        if (waiting.empty() || remaining_ms(deadline) == 0) break;
        ::poll(waiting.data(), waiting.size(), remaining_ms(deadline));
    }
    for (int& status : statuses) status = status < 0 ? 0 : status;
    return statuses;
}

class LocalServiceConnections : public ::testing::Test {
protected:
    void SetUp() override { write_server_conf(home_, TEST_SERVER_CONF); }

    std::unique_ptr<LocalServiceProcess> start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--create-model", MODEL, "--quiet"});
        return std::make_unique<LocalServiceProcess>(TARVIK_LOCAL_SERVICE, data_, work_ / "service.log", LOCAL_PORT,
                                                     TEST_API_KEY, extra);
    }

    RunResult tarvik(std::vector<std::string> args, const std::string& jobs) {
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, RunOptions{home_, {{"TARVIK_JOBS", jobs}}, work_.path(), ""});
    }

    TempDir work_;
    TempDir storage_{memory_backed_tmp()};
    fs::path home_ = work_ / "home";
    fs::path data_ = storage_ / "data";
};

TEST_F(LocalServiceConnections, AClientsLargestJobsSettingIsServedWithEveryConnectionHeldOpen) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    Connections connections = open_connections(CLIENT_MAX_JOBS);
    ASSERT_EQ(wait_established(connections), CLIENT_MAX_JOBS);
    // Twice on the same connections: a connection that waited for a worker
    // only until an idle one was closed would fail the second round.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<int> statuses = one_request_each(connections);
        EXPECT_EQ(statuses, std::vector<int>(CLIENT_MAX_JOBS, 200));
    }
}

TEST_F(LocalServiceConnections, ABurstOfConnectsWhileTheServiceCannotAcceptWaitsInItsBacklog) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    // Stopped, the service takes no connection off its listen queue: every
    // connect of the burst completes only if the backlog holds it.
    constexpr size_t BURST = CLIENT_MAX_JOBS + 8;
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{service->pid()};
    Connections connections = open_connections(BURST);
    EXPECT_EQ(wait_established(connections), BURST);
    ::kill(service->pid(), SIGCONT);
    EXPECT_EQ(one_request_each(connections), std::vector<int>(BURST, 200));
}

TEST_F(LocalServiceConnections, ManySmallFilesGoUpAndComeBackWithTheLargestJobsSetting) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    const fs::path source = work_ / "source";
    // Many one-part files and a few of several parts (1 MiB chunks), all
    // different, so that every one is sent and checked.
    std::mt19937 random(20261217);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 300; ++i) {
        std::string bytes(std::uniform_int_distribution<size_t>(1, 5000)(random), '\0');
        for (char& c : bytes) c = static_cast<char>(random() & 0xffU);
        files.emplace_back("small/" + std::to_string(i) + ".bin", std::move(bytes));
    }
    for (int i = 0; i < 3; ++i) {
        std::string bytes(2 * 1048576 + 777 * static_cast<size_t>(i + 1), '\0');
        for (char& c : bytes) c = static_cast<char>(random() & 0xffU);
        files.emplace_back("large/" + std::to_string(i) + ".bin", std::move(bytes));
    }
    for (const auto& [path, bytes] : files) write_file(source / path, bytes);

    const std::string jobs = std::to_string(CLIENT_MAX_JOBS);
    const RunResult up = tarvik({"models", "upload", MODEL, source.string(), "-r", "many", "-c", "1048576"}, jobs);
    ASSERT_EQ(up.status, 0) << up.out << up.err << service->log();
    const fs::path out = work_ / "out";
    const RunResult down = tarvik({"models", "download", MODEL, "-o", out.string()}, jobs);
    ASSERT_EQ(down.status, 0) << down.out << down.err << service->log();

    size_t found = 0;
    for (const auto& item : fs::recursive_directory_iterator(out)) found += item.is_regular_file() ? 1 : 0;
    EXPECT_EQ(found, files.size());
    for (const auto& [path, bytes] : files) {
        const fs::path local = out / MODEL / "many" / path;
        ASSERT_TRUE(fs::exists(local)) << local;
        EXPECT_TRUE(read_file(local) == bytes) << path;
    }
}

// A proxy in front keeps idle connections open as long as the service
// allows (here an hour), and a client may be cut off halfway through
// sending a part: neither holds up a stop. The service ends both
// connections, exits cleanly and leaves its data directory free for the
// next start.
TEST_F(LocalServiceConnections, SigtermEndsIdleAndHalfSentConnectionsAndTheNextStartTakesTheDataDirectory) {
    PortLock lock(LOCAL_PORT);
    auto service = start({"--keep-alive-timeout", "3600"});
    ASSERT_TRUE(service->ready()) << service->log();
    Connections idle = open_connections(1);
    Connections half_sent = open_connections(1);
    ASSERT_EQ(wait_established(idle), 1U);
    ASSERT_EQ(wait_established(half_sent), 1U);
    ASSERT_EQ(one_request_each(idle), std::vector<int>{200});
    // The part's head is read (the service says to go on) and its body
    // stops after 10 of 1000 bytes.
    Connection& part = *half_sent[0];
    ASSERT_TRUE(part.send_text("PUT " + api_path("/upload-sessions/0011223344556677/files/1/parts/1") +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + TEST_API_KEY +
                               "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(part.wait_for_text("100 Continue"));
    ASSERT_TRUE(part.send_text("0123456789"));

    const std::optional<int> status = service->terminate(HANG_GUARD);
    ASSERT_TRUE(status.has_value()) << "still running " << HANG_GUARD.count() << " s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << service->log();
    EXPECT_TRUE(idle[0]->wait_closed());
    EXPECT_TRUE(part.wait_closed());

    auto again = start();
    ASSERT_TRUE(again->ready()) << again->log();
    Connections fresh = open_connections(1);
    ASSERT_EQ(wait_established(fresh), 1U);
    EXPECT_EQ(one_request_each(fresh), std::vector<int>{200});
}

TEST_F(LocalServiceConnections, AQuietStartPrintsNothingAndTheHelpNamesTheConnectionLimits) {
    PortLock lock(LOCAL_PORT);
    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        service->stop();
        EXPECT_EQ(service->log(), "");
    }
    const RunResult help = run_tarvik({"--help"}, RunOptions{{}, {}, {}, "", TARVIK_LOCAL_SERVICE});
    EXPECT_EQ(help.status, 0) << help.err;
    for (const char* text : {"--threads", "32 connections", "backlog", "--keep-alive-timeout"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
}

#else

TEST(LocalServiceConnections, NeedsTheLocalServiceBuilt) { GTEST_SKIP() << "tarvik-local-service is not built"; }

#endif

}  // namespace
