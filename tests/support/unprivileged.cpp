#include "support/unprivileged.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tarvik/shared/errors.hpp"

namespace testing_support {

// Runs `work` in a child process without root's override of permissions and
// returns what it wrote to the pipe; the tests run as root on CI.
std::string run_unprivileged(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "cannot drop privileges";
        } else {
            try {
                out = work();
            } catch (const tarvik::Error& e) {
                out = std::string(e.kind()) + ": " + e.what();
            } catch (const std::exception& e) {
                out = std::string("other: ") + e.what();
            }
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

}  // namespace testing_support
