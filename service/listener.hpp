#pragma once
// How the HTTP server takes connections. cpp-httplib gives each connection
// one worker thread for as long as it stays open, so the pool is sized for
// several clients running tarvik's largest jobs setting at once, and an idle
// keep-alive connection gives its worker back after a short wait. Its
// listen() keeps only 5 pending connections; a burst of connects beyond that
// loses SYNs and waits a second or more for the retry, so the backlog is
// widened once the socket is bound.
//
// cpp-httplib's stop() only closes the listening socket: a worker waiting
// on an idle keep-alive connection (a proxy's, say) or on a request still
// arriving holds the server up for as long as its connection lasts. The
// open connections are therefore ended here, by shutting their sockets
// down; the workers then close them as after a client's hang-up.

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

/// How far end_connections ends a connection.
enum class Ending {
    /// Nothing more is read: an idle connection or one whose request is still
    /// arriving ends at once, while an answer being written still goes out.
    Reading,
    /// Neither reading nor writing: an answer still streaming is cut.
    Everything,
};

class Listener : public httplib::Server {
public:
    explicit Listener(const ConnectionLimits& limits);

    /// Binds and listens on host:port with the configured backlog.
    bool bind(const std::string& host, int port);

    /// Shuts down every connection the server accepted (the TCP sockets of
    /// this process connected on the bound port); the sockets stay open
    /// until their workers close them.
    void end_connections(Ending how) const;

private:
    int backlog_;
    int port_ = 0;
};

}  // namespace svc
