/*
 * Runs a service binary as a child process for tests, with its output appended to a log file. The
 * constructor forks, then polls until the port accepts a connection, the child ends or 15 seconds
 * pass. From then on pid_ carries the state: positive while there is a child to signal and reap,
 * -1 once it has been reaped, which turns stop(), terminate() and kill() into no-ops. The
 * destructor calls stop(), so a child still running does not outlive its object.
 */
#include "support/local_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/run_binary.hpp"

namespace testing_support {

// Tries one real connection to the loopback address and closes it at once; a failure to create the
// socket counts as not accepting.
bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Returning does not mean the service is up: ready_ is set only when the port answered. After a
// timeout the child still runs and pid_ stays set for stop().
LocalServiceProcess::LocalServiceProcess(const std::filesystem::path& binary, const std::filesystem::path& data_dir,
                                         const std::filesystem::path& log, int port, const std::string& api_key,
                                         const std::vector<std::string>& extra)
    : log_(log), port_(port) {
    std::vector<std::string> args{binary.string(), "--data-dir", data_dir.string(), "--api-key", api_key,
                                  "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // Made before the fork: the child may not allocate (another thread may
    // have held the allocator's lock at the fork).
    std::vector<char*> argv = exec_array(args);
    // Close-on-exec keeps this descriptor out of the service; the dup2 copies on 1 and 2 do not
    // inherit the flag and stay open.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());
    pid_ = ::fork();
    if (pid_ == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        if (::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An early exit is reaped here, and pid_ is cleared so that no later signal reaches a
        // process that has reused the number.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        if (port_accepts(port_)) {
            ready_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LocalServiceProcess::~LocalServiceProcess() { stop(); }

std::string LocalServiceProcess::log() const { return read_file(log_); }

// Must be called while the child runs, because its /proc entry goes with it; without a readable
// entry the result is -1.
long LocalServiceProcess::peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is six characters long, and stol skips blanks and stops at the unit: "VmHWM:
        // 5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void LocalServiceProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Zero means still running; the child's pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

// Like stop(), but hands back the raw wait status, to be decoded with WIFEXITED and its relatives.
// Nothing is returned when there was no child or when it outlasted `guard` and had to be killed.
std::optional<int> LocalServiceProcess::terminate(std::chrono::seconds guard) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + guard;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
}

// SIGKILL cannot be caught, so the wait may block without a deadline.
void LocalServiceProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace testing_support
