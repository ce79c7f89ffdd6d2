#pragma once
// A loopback HTTP/1.1 server that writes exactly the bytes a test gives it:
// for answers no well-behaved server library would send (a body longer than
// its Content-Length, a 206 that stops short of its declared total, a range
// header that cannot be used). Keeps connections alive unless told to close.

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct RawRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next...

    std::string path() const;
    /// One query parameter, percent-decoded; "" when absent.
    std::string query_value(const std::string& name) const;
    /// A header by case-insensitive name; "" when absent.
    std::string header(const std::string& name) const;
};

struct RawReply {
    /// Written one after the other, with `pause_ms` between them.
    std::vector<std::string> writes;
    int pause_ms = 0;
    /// Close the connection after the last write.
    bool close = false;
    /// Called before the last of several writes: a test holds the answer
    /// there until it lets it go on.
    std::function<void()> before_last_write;
    /// Called once the last write is in the peer's receive queue (loopback),
    /// so a test can wait for bytes to be there instead of sleeping.
    std::function<void()> written;
};

/// "HTTP/1.1 {status}\r\n" + headers + "\r\n" + body. Adds Content-Length
/// when `length` is given (it may lie about the body on purpose).
std::string raw_answer(const std::string& status, const std::vector<std::string>& headers, const std::string& body,
                       std::optional<size_t> length);

/// An envelope {"code":0,"message":"ok","data":data} with a true length.
std::string raw_json_answer(const std::string& data_json);

/// A server that takes fewer connections at once than a client opens.
struct ConnectionLimit {
    int most = 0;  // 0: no limit
    enum class Beyond {
        Reset,    // a connection beyond `most` is accepted and reset at once
        Unheard,  // none is accepted beyond `most`: they wait in a short listen queue, or their connect hangs
    };
    Beyond beyond = Beyond::Reset;
};

class RawServer {
public:
    using Handler = std::function<RawReply(const RawRequest&)>;

    /// port 0 picks a free port. `greeting`: bytes written on every new
    /// connection at once, before any request (a server that talks first).
    RawServer(int port, Handler handler, std::string greeting = {}, ConnectionLimit limit = {});
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::vector<RawRequest> requests() const;
    int port() const { return port_; }
    /// Connections accepted so far.
    int connections() const { return accepted_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(int fd, int connection);

    Handler handler_;
    std::string greeting_;
    ConnectionLimit limit_;
    std::atomic<int> serving_{0};
    std::atomic<int> accepted_{0};
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    mutable std::mutex requests_mutex_;
    std::vector<RawRequest> requests_;
};

}  // namespace testing_support
