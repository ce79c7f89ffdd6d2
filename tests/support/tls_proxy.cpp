/*
 * Accepts loopback connections on one thread and gives each its own worker, which completes the
 * TLS handshake and then answers request after request through the handler, or becomes a tunnel on
 * CONNECT. The handler runs on the workers, so calls to it can overlap when several connections
 * are open. The workers share one SSL_CTX, the stopping_ flag and the recorded lines, which have
 * their own mutex. The destructor ends the threads before it releases what they use.
 */
#include "support/tls_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool write_all(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int put = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool send_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole test process.
        const ssize_t put = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

TlsProxy::TlsProxy(const SignedServerFiles& tls, Handler handler) : handler_(std::move(handler)) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || SSL_CTX_use_certificate_file(context_, tls.certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Freed by hand here and below, as the destructor does not run when the constructor
        // throws.
        if (context_ != nullptr) SSL_CTX_free(context_);
        throw std::runtime_error("TLS proxy: cannot load its certificate");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose; getsockname below reads the choice back into `address`.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        SSL_CTX_free(context_);
        throw std::runtime_error("TLS proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd waiting{listen_fd_, POLLIN, 0};
            // The 20 ms limit is how often an idle acceptor looks at stopping_ again.
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the handshake, so connections() includes clients that then refuse the
            // certificate.
            ++accepted_;
            std::lock_guard<std::mutex> guard(mutex_);
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// The order matters. Once the acceptor is joined, no socket or worker can be added. The shutdown
// wakes workers blocked on a client's socket, and the descriptors are closed only after the joins,
// so no worker can touch a number that has been reused.
TlsProxy::~TlsProxy() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (int fd : open_fds_) ::close(fd);
    ::close(listen_fd_);
    SSL_CTX_free(context_);
}

std::string TlsProxy::url(const std::string& credentials) const {
    return "https://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TlsProxy::request_lines() const {
    std::lock_guard<std::mutex> guard(lines_mutex_);
    return lines_;
}

// Runs on a worker thread. It leaves `fd` open on return: the destructor closes it.
void TlsProxy::serve(int fd) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    // A client that refuses the certificate never finishes its side, so SSL_accept fails above and
    // this is not reached.
    ++handshakes_;
    std::string pending;
    char buffer[16384];
    while (!stopping_) {
        // `pending` outlives one read, since a head may come in pieces or two heads together. For
        // "GET /a HTTP/1.1\r\n\r\n", `end` is 15: the line is the first 15 characters, and 19 are
        // erased.
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got <= 0) return;
            pending.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // Only requests without a body come: the head is the whole request.
        const std::string line = pending.substr(0, pending.find("\r\n"));
        pending.erase(0, end + 4);
        {
            // Recorded before the answer goes out, so a client that has its answer finds the line
            // in request_lines().
            std::lock_guard<std::mutex> guard(lines_mutex_);
            lines_.push_back(line);
        }
        if (line.rfind("CONNECT ", 0) == 0) return tunnel(ssl.get(), line);
        if (!write_all(ssl.get(), handler_(line))) return;
    }
}

// "CONNECT 127.0.0.1:PORT HTTP/1.1": the bytes of the tunnel go both ways
// until either end closes.
void TlsProxy::tunnel(SSL* ssl, const std::string& request_line) {
    const auto colon = request_line.find(':');
    const int port = std::atoi(request_line.c_str() + colon + 1);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 200 is written only once the upstream connection stands, as the client starts its inner
    // TLS on seeing it.
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !write_all(ssl, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        if (upstream >= 0) ::close(upstream);
        return;
    }
    const int client = SSL_get_fd(ssl);
    char buffer[16384];
    while (!stopping_) {
        // Bytes OpenSSL already holds are not on the socket any more.
        if (SSL_pending(ssl) == 0) {
            pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            // A time-out leaves both revents at 0 and comes round through the `continue` below, so
            // stopping_ is checked at least every 50 ms while idle.
            if (::poll(ends, 2, 50) < 0) break;
            if (ends[1].revents != 0) {
                const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
                // `got` is tested first: a negative value must not reach the cast to size_t.
                if (got <= 0 || !write_all(ssl, std::string(buffer, static_cast<size_t>(got)))) break;
            }
            // With nothing from the client, SSL_read would block and hold up the upstream's bytes.
            if (ends[0].revents == 0) continue;
        }
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0 || !send_all(upstream, buffer, static_cast<size_t>(got))) break;
    }
    ::close(upstream);
}

}  // namespace testing_support
