#pragma once
// A loopback HTTPS proxy: a TLS handshake with the certificate it is given,
// then every request of a plain-HTTP URL (absolute form) answered by the
// test's handler, which forwards nothing; a CONNECT to a loopback port opens
// the tunnel there (the client's TLS with that server runs inside the
// proxy's). It counts the connections it took and the handshakes that
// completed, so a test sees whether a client that refused its certificate
// came back.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/tls_authority.hpp"

namespace testing_support {

class TlsProxy {
public:
    /// Given each request's line ("GET http://host/path HTTP/1.1"), returns
    /// the bytes of the whole answer.
    using Handler = std::function<std::string(const std::string& request_line)>;

    /// Listens on a free loopback port (no port lock needed).
    TlsProxy(const SignedServerFiles& tls, Handler handler);
    ~TlsProxy();
    TlsProxy(const TlsProxy&) = delete;
    TlsProxy& operator=(const TlsProxy&) = delete;

    /// "https://127.0.0.1:{port}", or with `credentials` ("user:password@") in it.
    std::string url(const std::string& credentials = {}) const;
    int port() const { return port_; }
    int connections() const { return accepted_; }
    int handshakes() const { return handshakes_; }
    std::vector<std::string> request_lines() const;

private:
    void serve(int fd);
    void tunnel(SSL* ssl, const std::string& request_line);

    Handler handler_;
    SSL_CTX* context_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

}  // namespace testing_support
