#include "listener.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace svc {
namespace {

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

int local_port(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return port_of(address);
}

// A connected TCP socket on `port` that is not a listening one: the
// service makes no connections of its own, so it is one it accepted.
bool accepted_on(int fd, int port) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) return false;
    if (local_port(fd) != port) return false;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
}

}  // namespace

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
    port_ = local_port(svr_sock_);
    // Linux takes a second listen() on a listening socket as a new backlog
    // (capped by net.core.somaxconn); the socket stays as it is otherwise.
    return ::listen(svr_sock_, backlog_) == 0;
}

void Listener::end_connections(Ending how) const {
    // cpp-httplib keeps no list of its connections; the process's own
    // descriptors are the list. A shutdown never closes a descriptor, so
    // one a worker closes and the system reuses meanwhile is left alone
    // unless it is again a connection on this port.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        if (!accepted_on(static_cast<int>(fd), port_)) continue;
        ::shutdown(static_cast<int>(fd), how == Ending::Reading ? SHUT_RD : SHUT_RDWR);
    }
    ::closedir(dir);
}

}  // namespace svc
