// fault_relay: a TCP relay on a loopback port in front of an HTTP/1.1 service
// that makes the faults a client's retries have to survive, the same way
// every time:
//
//   --cut-every BYTES   every connection is reset (SO_LINGER 0) once BYTES
//                       bytes have gone from the service to the client on it,
//                       after the client has received them all; a download
//                       is cut every BYTES however the client resumes.
//   --fail-every K      every K-th request (over all connections; with
//                       --fail-method only requests of that method count) is
//                       answered by the relay itself with 503 (or
//                       --fail-status) after its body has been read and
//                       dropped; the service never sees it.
//
// Requests are followed by their head, Content-Length or chunked body, on
// keep-alive connections. Clients are expected not to pipeline (curl, libcurl
// and aria2c by default do not): a refused request is answered at once,
// which would overtake answers still due on its connection.
//
// Counters (bytes each way, requests per method, refused requests,
// connections and cuts, the time clients took to come back after the faults,
// the relay's own CPU time) go to stderr and to
// --stats FILE as key=value lines on SIGTERM or SIGINT (then it exits) and on
// SIGUSR1 (then it goes on). Bytes move with splice(2) through a pipe, so the
// relay touches only the request heads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

constexpr size_t PIPE_BYTES = 1 << 20;
constexpr size_t READ_BYTES = 256 << 10;
constexpr size_t MAX_HEAD = 64 << 10;
// How long a cut waits for the client to take the bytes already sent.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(10);

struct Options {
    int listen_port = 0;
    std::string upstream;
    uint64_t cut_every = 0;
    uint64_t fail_every = 0;
    std::string fail_method;
    int fail_status = 503;
    std::optional<int> retry_after;
    std::string stats_file;
};

struct Stats {
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> connections_cut{0};
    std::atomic<uint64_t> bytes_down{0};       // service -> client
    std::atomic<uint64_t> bytes_up{0};         // client -> service
    std::atomic<uint64_t> bytes_dropped{0};    // bodies of refused requests
    std::atomic<uint64_t> bytes_answered{0};   // the relay's own answers
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> requests_counted{0}; // those --fail-every counts
    std::atomic<uint64_t> requests_failed{0};
    std::mutex methods_mutex;
    std::map<std::string, uint64_t> methods;
    std::map<std::string, uint64_t> methods_failed;
    // How long the client took to come back after each fault: from a cut or
    // a refusal to the next request head (on any connection), summed.
    std::mutex gaps_mutex;
    std::vector<std::chrono::steady_clock::time_point> faults_waiting;
    uint64_t gaps = 0;
    std::chrono::microseconds gaps_total{0};

    void fault_happened() {
        std::lock_guard lock(gaps_mutex);
        faults_waiting.push_back(std::chrono::steady_clock::now());
    }
    void request_arrived() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(gaps_mutex);
        for (const auto& fault : faults_waiting) {
            gaps++;
            gaps_total += std::chrono::duration_cast<std::chrono::microseconds>(now - fault);
        }
        faults_waiting.clear();
    }
};

Options options;
Stats stats;
sockaddr_storage upstream_address{};
socklen_t upstream_length = 0;

/// Both sockets of one relayed connection; the last of its two threads to
/// finish closes them (the client with a reset when it was cut).
struct Connection {
    int client = -1;
    int upstream = -1;
    std::atomic<bool> cut{false};
    std::mutex client_writes;  // the answer thread and a refusal both write to the client

    ~Connection() {
        if (cut) {
            const linger reset{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(client);
        ::close(upstream);
    }
};

/// A pipe for splice(2), closed with its owner.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_end = ends[0];
        write_end = ends[1];
        ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
    }
    ~Pipe() {
        ::close(read_end);
        ::close(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/// Moves up to `limit` bytes from `from` to `to` through `pipe`: the number
/// moved, 0 at the end of `from`, -1 on a failure on either side. With a lock,
/// the bytes go to `to` under it.
ssize_t splice_once(int from, int to, const Pipe& pipe, size_t limit, std::mutex* lock = nullptr) {
    ssize_t in;
    do {
        in = ::splice(from, nullptr, pipe.write_end, nullptr, std::min(limit, PIPE_BYTES), SPLICE_F_MOVE);
    } while (in < 0 && errno == EINTR);
    if (in <= 0) return in;
    std::unique_lock<std::mutex> held;
    if (lock) held = std::unique_lock(*lock);
    for (ssize_t out = 0; out < in;) {
        const ssize_t n = ::splice(pipe.read_end, nullptr, to, nullptr, static_cast<size_t>(in - out), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        out += n;
    }
    return in;
}

/// Resets the client's connection once it holds every byte sent to it, and
/// ends both directions.
void cut(Connection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    int unacknowledged = 0;
    while (::ioctl(connection.client, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    connection.cut = true;
    stats.connections_cut++;
    stats.fault_happened();
    // Wakes the request thread from its read without sending anything; the
    // reset goes out when the last thread closes the socket.
    ::shutdown(connection.client, SHUT_RD);
    ::shutdown(connection.upstream, SHUT_RDWR);
}

/// Service to client: everything as it comes, counted, up to the cut.
void relay_answers(std::shared_ptr<Connection> connection) {
    try {
        Pipe pipe;
        uint64_t sent = 0;
        for (;;) {
            size_t limit = PIPE_BYTES;
            if (options.cut_every > 0) limit = static_cast<size_t>(std::min<uint64_t>(limit, options.cut_every - sent));
            const ssize_t n = splice_once(connection->upstream, connection->client, pipe, limit, &connection->client_writes);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
            stats.bytes_down += static_cast<uint64_t>(n);
            if (options.cut_every > 0 && sent >= options.cut_every) {
                cut(*connection);
                return;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_relay: %s\n", e.what());
    }
    // The service ended its side (or failed): pass that on.
    ::shutdown(connection->client, SHUT_WR);
    ::shutdown(connection->upstream, SHUT_RD);
}

/// What the relay needs of a request head.
struct RequestHead {
    std::string method;
    uint64_t content_length = 0;
    bool chunked = false;
    bool expect_continue = false;
    bool close = false;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equals_ignoring_case(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

RequestHead parse_head(std::string_view head) {
    RequestHead request;
    size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    request.method = std::string(request_line.substr(0, request_line.find(' ')));
    request.close = request_line.ends_with("HTTP/1.0");
    while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equals_ignoring_case(name, "Content-Length")) {
            std::from_chars(value.data(), value.data() + value.size(), request.content_length);
        } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
            request.chunked = contains_ignoring_case(value, "chunked");
        } else if (equals_ignoring_case(name, "Expect")) {
            request.expect_continue = contains_ignoring_case(value, "100-continue");
        } else if (equals_ignoring_case(name, "Connection")) {
            if (contains_ignoring_case(value, "close")) request.close = true;
            if (contains_ignoring_case(value, "keep-alive")) request.close = false;
        }
    }
    return request;
}

/// The client's side of one connection: a buffer over its socket.
class ClientBytes {
public:
    explicit ClientBytes(int fd) : fd_(fd), buffer_(READ_BYTES) {}

    std::string_view held() const { return {buffer_.data() + start_, end_ - start_}; }
    void consume(size_t n) { start_ += n; }

    /// Reads more; false at the end of the client's bytes.
    bool fill() {
        if (start_ == end_) start_ = end_ = 0;
        if (end_ == buffer_.size()) {
            if (start_ == 0) buffer_.resize(buffer_.size() * 2);
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        ssize_t n;
        do {
            n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        end_ += static_cast<size_t>(n);
        return true;
    }

    int fd() const { return fd_; }

private:
    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
};

/// Where a request's body goes: to the service, or nowhere.
struct BodySink {
    int upstream = -1;  // -1: dropped
    bool take(std::string_view bytes) {
        if (upstream < 0) {
            stats.bytes_dropped += bytes.size();
            return true;
        }
        stats.bytes_up += bytes.size();
        return write_all(upstream, bytes.data(), bytes.size());
    }
};

/// A body of known length: what is held first, the rest spliced straight
/// through (or read and dropped).
bool pass_sized_body(ClientBytes& client, uint64_t length, BodySink sink, const Pipe& pipe) {
    const size_t first = static_cast<size_t>(std::min<uint64_t>(length, client.held().size()));
    if (!sink.take(client.held().substr(0, first))) return false;
    client.consume(first);
    length -= first;
    while (length > 0) {
        if (sink.upstream >= 0) {
            const ssize_t n = splice_once(client.fd(), sink.upstream, pipe,
                                          static_cast<size_t>(std::min<uint64_t>(length, PIPE_BYTES)));
            if (n <= 0) return false;
            stats.bytes_up += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        } else {
            if (!client.fill()) return false;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length, client.held().size()));
            sink.take(client.held().substr(0, n));
            client.consume(n);
            length -= n;
        }
    }
    return true;
}

/// A chunked body, up to and including its trailer's empty line.
bool pass_chunked_body(ClientBytes& client, BodySink sink) {
    enum class At { Size, Data, DataEnd, Trailer } at = At::Size;
    uint64_t left = 0;
    for (;;) {
        std::string_view bytes = client.held();
        size_t used = 0;
        bool done = false;
        while (used < bytes.size() && !done) {
            if (at == At::Data) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, bytes.size() - used));
                used += n;
                left -= n;
                if (left == 0) at = At::DataEnd;
                continue;
            }
            const size_t eol = bytes.find("\r\n", used);
            if (eol == std::string_view::npos) break;
            const std::string_view line = bytes.substr(used, eol - used);
            used = eol + 2;
            if (at == At::Size) {
                left = 0;
                std::from_chars(line.data(), line.data() + line.size(), left, 16);
                at = left == 0 ? At::Trailer : At::Data;
            } else if (at == At::DataEnd) {
                at = At::Size;
            } else if (line.empty()) {
                done = true;
            }
        }
        if (!sink.take(bytes.substr(0, used))) return false;
        client.consume(used);
        if (done) return true;
        if (client.held().size() >= MAX_HEAD) return false;  // a line without end
        if (!client.fill()) return false;
    }
}

std::string_view reason(int status) {
    switch (status) {
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 504: return "Gateway Timeout";
        default: return "Service Unavailable";
    }
}

std::string refusal(uint64_t number, bool close) {
    const std::string body = "fault_relay: request " + std::to_string(number) + " refused on purpose\n";
    std::string answer = "HTTP/1.1 " + std::to_string(options.fail_status) + " " + std::string(reason(options.fail_status)) +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (options.retry_after) answer += "Retry-After: " + std::to_string(*options.retry_after) + "\r\n";
    if (close) answer += "Connection: close\r\n";
    return answer + "\r\n" + body;
}

/// Whether this request is one --fail-every refuses; counts it either way.
std::optional<uint64_t> refused_number(const RequestHead& request) {
    stats.request_arrived();
    stats.requests++;
    {
        std::lock_guard lock(stats.methods_mutex);
        stats.methods[request.method]++;
    }
    if (!options.fail_method.empty() && request.method != options.fail_method) return std::nullopt;
    const uint64_t number = ++stats.requests_counted;
    if (options.fail_every == 0 || number % options.fail_every != 0) return std::nullopt;
    stats.requests_failed++;
    {
        std::lock_guard lock(stats.methods_mutex);
        stats.methods_failed[request.method]++;
    }
    return number;
}

/// Relays the client's next request to the service, or refuses it; false
/// once the connection is done with.
bool next_request(Connection& connection, ClientBytes& client, const Pipe& pipe) {
    size_t head_end;
    while ((head_end = client.held().find("\r\n\r\n")) == std::string_view::npos) {
        if (client.held().size() > MAX_HEAD) {
            std::fprintf(stderr, "fault_relay: a request head over %zu bytes; connection dropped\n", MAX_HEAD);
            return false;
        }
        if (!client.fill()) return false;
    }
    head_end += 4;
    const RequestHead request = parse_head(client.held().substr(0, head_end));
    const std::optional<uint64_t> refused = refused_number(request);
    if (!refused) {
        stats.bytes_up += head_end;
        if (!write_all(connection.upstream, client.held().data(), head_end)) return false;
        client.consume(head_end);
        const BodySink sink{connection.upstream};
        return request.chunked ? pass_chunked_body(client, sink)
                               : pass_sized_body(client, request.content_length, sink, pipe);
    }
    client.consume(head_end);
    if (request.expect_continue && (request.chunked || request.content_length > 0)) {
        constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        std::lock_guard lock(connection.client_writes);
        if (!write_all(connection.client, go_on.data(), go_on.size())) return false;
    }
    const bool body_read = request.chunked ? pass_chunked_body(client, BodySink{})
                                           : pass_sized_body(client, request.content_length, BodySink{}, pipe);
    if (!body_read) return false;
    const std::string answer = refusal(*refused, request.close);
    {
        std::lock_guard lock(connection.client_writes);
        if (!write_all(connection.client, answer.data(), answer.size())) return false;
    }
    stats.bytes_answered += answer.size();
    stats.fault_happened();
    if (request.close) ::shutdown(connection.client, SHUT_WR);
    return !request.close;
}

/// Client to service: request after request.
void relay_requests(std::shared_ptr<Connection> connection) {
    try {
        const Pipe pipe;
        ClientBytes client(connection->client);
        while (next_request(*connection, client, pipe)) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_relay: %s\n", e.what());
    }
    // The client ended its side (or was cut): pass that on; an answer under
    // way still comes back.
    ::shutdown(connection->upstream, SHUT_WR);
}

void write_stats(const std::string& path) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::string text;
    auto line = [&text](std::string_view key, uint64_t value) {
        text += std::string(key) + "=" + std::to_string(value) + "\n";
    };
    line("connections", stats.connections);
    line("connections_cut", stats.connections_cut);
    line("bytes_down", stats.bytes_down);
    line("bytes_up", stats.bytes_up);
    line("bytes_dropped", stats.bytes_dropped);
    line("bytes_answered", stats.bytes_answered);
    line("requests", stats.requests);
    line("requests_failed", stats.requests_failed);
    {
        std::lock_guard lock(stats.methods_mutex);
        for (const auto& [method, count] : stats.methods) line("requests_" + method, count);
        for (const auto& [method, count] : stats.methods_failed) line("requests_failed_" + method, count);
    }
    {
        std::lock_guard lock(stats.gaps_mutex);
        line("comebacks", stats.gaps);
        line("comeback_ms", static_cast<uint64_t>(stats.gaps_total.count() / 1000));
    }
    const auto ms = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
    line("cpu_user_ms", ms(usage.ru_utime));
    line("cpu_system_ms", ms(usage.ru_stime));
    std::fputs(text.c_str(), stderr);
    if (path.empty()) return;
    const std::string temporary = path + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
        std::rename(temporary.c_str(), path.c_str());
    } else {
        std::fprintf(stderr, "fault_relay: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

uint64_t parse_bytes(const std::string& text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) throw CLI::ValidationError("not a byte count: " + text);
    const std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
    if (unit.empty()) return value;
    if (equals_ignoring_case(unit, "K") || equals_ignoring_case(unit, "KiB")) return value << 10;
    if (equals_ignoring_case(unit, "M") || equals_ignoring_case(unit, "MiB")) return value << 20;
    if (equals_ignoring_case(unit, "G") || equals_ignoring_case(unit, "GiB")) return value << 30;
    throw CLI::ValidationError("unknown unit in " + text + " (K, M, G: powers of 1024)");
}

void resolve_upstream() {
    const size_t colon = options.upstream.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--upstream needs HOST:PORT");
    const std::string host = options.upstream.substr(0, colon);
    const std::string port = options.upstream.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0) {
        throw std::runtime_error("cannot resolve " + options.upstream + ": " + ::gai_strerror(e));
    }
    std::memcpy(&upstream_address, found->ai_addr, found->ai_addrlen);
    upstream_length = found->ai_addrlen;
    ::freeaddrinfo(found);
}

int listen_on_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return fd;
}

void serve(int client) {
    const int upstream = ::socket(upstream_address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&upstream_address), upstream_length) != 0) {
        std::fprintf(stderr, "fault_relay: cannot connect to %s: %s\n", options.upstream.c_str(), std::strerror(errno));
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        return;
    }
    const int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    stats.connections++;
    auto connection = std::make_shared<Connection>();
    connection->client = client;
    connection->upstream = upstream;
    std::thread(relay_requests, connection).detach();
    std::thread(relay_answers, std::move(connection)).detach();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"fault_relay: a loopback relay in front of an HTTP/1.1 service that cuts connections and refuses "
                 "requests on a fixed pattern, for benchmarks of retries"};
    std::string cut_every = "0";
    app.add_option("--listen", options.listen_port, "Port to listen on (127.0.0.1)")->required()->check(CLI::Range(1, 65535));
    app.add_option("--upstream", options.upstream, "HOST:PORT of the service")->required();
    app.add_option("--cut-every", cut_every,
                   "Reset every connection once this many bytes (K, M, G: KiB, MiB, GiB) went from the service to "
                   "the client on it; 0: never");
    app.add_option("--fail-every", options.fail_every,
                   "Answer every K-th request (counted over all connections) with --fail-status; 0: never");
    app.add_option("--fail-method", options.fail_method, "Only requests of this method count for --fail-every");
    app.add_option("--fail-status", options.fail_status, "Status of a refused request")
        ->check(CLI::IsMember({408, 429, 500, 502, 503, 504}));
    app.add_option("--retry-after", options.retry_after, "Send Retry-After: SECONDS with every refusal")
        ->check(CLI::Range(0, 86400));
    app.add_option("--stats", options.stats_file, "Write the counters to this file on SIGTERM, SIGINT and SIGUSR1");
    CLI11_PARSE(app, argc, argv);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread: only signal_fd sees them
    ::signal(SIGPIPE, SIG_IGN);
    try {
        options.cut_every = parse_bytes(cut_every);
        resolve_upstream();
        const int listener = listen_on_loopback(options.listen_port);
        const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
        std::fprintf(stderr, "fault_relay: 127.0.0.1:%d -> %s\n", options.listen_port, options.upstream.c_str());
        for (;;) {
            pollfd watched[2] = {{listener, POLLIN, 0}, {signal_fd, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            if (watched[1].revents & POLLIN) {
                signalfd_siginfo signal{};
                if (::read(signal_fd, &signal, sizeof signal) == sizeof signal) {
                    write_stats(options.stats_file);
                    if (signal.ssi_signo != SIGUSR1) {
                        std::fflush(stderr);
                        ::_exit(0);  // connections still open are simply dropped
                    }
                }
            }
            if (watched[0].revents & POLLIN) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) serve(client);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_relay: %s\n", e.what());
        return 1;
    }
}
