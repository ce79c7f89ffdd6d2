#include "listener.hpp"

#include <sys/socket.h>

namespace svc {

Listener::Listener(const ConnectionLimits& limits) : backlog_(limits.backlog) {
    const auto threads = static_cast<size_t>(limits.threads);
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Small answers written in two pieces would otherwise wait for the
    // client's delayed ACK (about 40 ms a request).
    set_tcp_nodelay(true);
    set_keep_alive_max_count(100000);
    set_keep_alive_timeout(limits.keep_alive_seconds);
}

bool Listener::bind(const std::string& host, int port) {
    if (!bind_to_port(host, port)) return false;
    // Linux takes a second listen() on a listening socket as a new backlog
    // (capped by net.core.somaxconn); the socket stays as it is otherwise.
    return ::listen(svr_sock_, backlog_) == 0;
}

}  // namespace svc
