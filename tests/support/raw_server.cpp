/*
 * Serves scripted answers over raw loopback sockets. An acceptor thread starts one worker for each
 * connection it keeps, and the worker runs serve(), which cuts requests out of the byte stream,
 * logs them, asks the handler for a RawReply and writes its pieces unchanged. The handler runs on
 * the workers' threads, so several may call it at once. mutex_ guards the workers and descriptors,
 * requests_mutex_ guards the request log, and atomics carry the counts and the stop flag.
 * Descriptors of served connections stay open until the destructor has joined the workers.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace testing_support {
namespace {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower() needs a value that fits an unsigned char, so a byte above 127 must be
               // cast before it widens to int.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Turns %41 into A and + into a space. A % with fewer than two characters after it is kept as it
// stands.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a peer that has gone away show up as false here instead of as a SIGPIPE that would end the
// test process.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

std::string RawRequest::path() const { return target.substr(0, target.find('?')); }

// The first match wins, and names are decoded before they are compared. For /m?a=1&b=x%20y and the
// name b, the loop passes a=1 and returns "x y". A parameter without = gives "", just as an absent
// one does.
std::string RawRequest::query_value(const std::string& name) const {
    const auto mark = target.find('?');
    if (mark == std::string::npos) return "";
    size_t start = mark + 1;
    while (start <= target.size()) {
        size_t end = target.find('&', start);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(start, end - start);
        const auto equals = pair.find('=');
        if (percent_decode(pair.substr(0, equals)) == name) {
            return equals == std::string::npos ? "" : percent_decode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return "";
}

std::string RawRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return "";
}

// Headers are given without line ends, which are added here. Without a length, and with no header
// that frames the body, the client can tell the body's end only by the close of the connection.
std::string raw_answer(const std::string& status, const std::vector<std::string>& headers, const std::string& body,
                       std::optional<size_t> length) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& header : headers) out += header + "\r\n";
    if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
    return out + "\r\n" + body;
}

// data_json goes in unescaped, so it must already be valid JSON. For [] the body is 35 bytes long,
// and that is the Content-Length sent.
std::string raw_json_answer(const std::string& data_json) {
    const std::string body = R"({"code":0,"message":"ok","data":)" + data_json + "}";
    return raw_answer("200 OK", {"Content-Type: application/json"}, body, body.size());
}

RawServer::RawServer(int port, Handler handler, std::string greeting, ConnectionLimit limit)
    : handler_(std::move(handler)), greeting_(std::move(greeting)), limit_(limit) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Connections the test server library left in TIME_WAIT carry its
    // SO_REUSEPORT; binding past them needs the same flag.
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    // A port just released by another test may linger briefly.
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
        bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // In Unheard mode the backlog is as short as possible, so that clients beyond the limit soon
    // find no room in the queue.
    const bool unheard = limit_.most > 0 && limit_.beyond == ConnectionLimit::Beyond::Unheard;
    if (!bound || ::listen(listen_fd_, unheard ? 1 : 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("raw test server cannot bind");
    }
    // For port 0 the system has chosen the port at bind, and getsockname() is how it is learned.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this, one] {
        int connections = 0;
        const bool limited = limit_.most > 0;
        while (!stopping_) {
            // Only this thread raises serving_, so the limit cannot be passed between this check
            // and the accept below.
            if (limited && limit_.beyond == ConnectionLimit::Beyond::Unheard && serving_ >= limit_.most) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd waiting{listen_fd_, POLLIN, 0};
            // The 20 ms time-out brings the loop back to stopping_, so the destructor never waits
            // on an idle listener for long.
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Only Reset mode gets here, as Unheard mode stops before the accept. A connection
            // refused this way counts neither in connections() nor in the numbers given to
            // requests.
            if (limited && serving_ >= limit_.most) {
                // No answer at all: a reset, whatever the client sent.
                const linger abrupt{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                ::close(fd);
                continue;
            }
            // Raised before the worker starts, so the next turn of the loop already counts this
            // connection against the limit.
            ++serving_;
            ++accepted_;
            std::lock_guard<std::mutex> guard(mutex_);
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd, number = ++connections] {
                serve(fd, number);
                --serving_;
            });
        }
    });
}

// The order matters. Once the acceptor is joined, no worker or descriptor can be added. The
// shutdown then wakes workers blocked in recv() or send(), so they can be joined. Closing comes
// last, because a closed descriptor number could be reused while a worker still held it. A handler
// that never returns would block the join.
RawServer::~RawServer() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (int fd : open_fds_) ::close(fd);
    ::close(listen_fd_);
}

std::vector<RawRequest> RawServer::requests() const {
    std::lock_guard<std::mutex> guard(requests_mutex_);
    return requests_;
}

// pending holds bytes received but not yet used. One recv() may bring half a head or several
// requests, so what follows a head stays there for the next turn.
void RawServer::serve(int fd, int connection) {
    if (!greeting_.empty() && !write_all(fd, greeting_)) return;
    std::string pending;
    char buffer[65536];
    while (!stopping_) {
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            pending.append(buffer, static_cast<size_t>(got));
            continue;
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        RawRequest request;
        request.connection = connection;
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first = request_line.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        const auto second = request_line.find(' ', first + 1);
        request.method = request_line.substr(0, first);
        request.target = request_line.substr(first + 1, second - first - 1);
        // head ends without its last line break, so the last header has line_end at npos, which
        // also ends the loop. A request without headers skips it.
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                   : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        // A body (a JSON request, an upload part) is read and dropped: only
        // its arrival matters here.
        const std::string length = request.header("Content-Length");
        // Part of the body may have come with the head: with a length of 10 and 4 bytes pending, 6
        // are still to be received. Reading no more than that keeps the next request intact.
        size_t body = length.empty() ? 0 : std::stoul(length);
        const size_t buffered = std::min(body, pending.size());
        pending.erase(0, buffered);
        body -= buffered;
        while (body > 0) {
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, body), 0);
            if (got <= 0) return;
            body -= static_cast<size_t>(got);
        }
        {
            std::lock_guard<std::mutex> guard(requests_mutex_);
            // Logged before the handler runs, so a test that has seen the answer also finds its
            // request in requests().
            requests_.push_back(request);
        }
        const RawReply reply = handler_(request);
        for (size_t i = 0; i < reply.writes.size(); ++i) {
            if (i > 0 && reply.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
            // The pause comes before this call, and a reply of a single write skips both.
            if (i > 0 && i + 1 == reply.writes.size() && reply.before_last_write) reply.before_last_write();
            if (!write_all(fd, reply.writes[i])) return;
        }
        if (reply.written) reply.written();
        // The connection is shut down but not closed: its descriptor is still in open_fds_, and
        // the destructor closes it.
        if (reply.close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace testing_support
