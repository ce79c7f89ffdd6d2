#pragma once
// How the HTTP server takes connections. cpp-httplib gives each connection
// one worker thread for as long as it stays open, so the pool is sized for
// several clients running tarvik's largest jobs setting at once, and an idle
// keep-alive connection gives its worker back after a short wait. Its
// listen() keeps only 5 pending connections; a burst of connects beyond that
// loses SYNs and waits a second or more for the retry, so the backlog is
// widened once the socket is bound.

#include <ctime>
#include <string>

#include <httplib.h>

namespace svc {

struct ConnectionLimits {
    /// Worker threads: the connections served at once.
    int threads = 64;
    /// Connections the kernel holds until the accepting thread takes them.
    int backlog = 512;
    /// How long an idle keep-alive connection keeps its worker.
    time_t keep_alive_seconds = 10;
};

class Listener : public httplib::Server {
public:
    explicit Listener(const ConnectionLimits& limits);

    /// Binds and listens on host:port with the configured backlog.
    bool bind(const std::string& host, int port);

private:
    int backlog_;
};

}  // namespace svc
