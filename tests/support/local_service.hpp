#pragma once
// The built tarvik-local-service as a child process of a test, on a
// loopback port; the destructor stops it on every way out.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class LocalServiceProcess {
public:
    /// Starts `binary` with --data-dir, --api-key, --port and `extra`, its
    /// output appended to `log`, and waits (up to 15 s) until it accepts
    /// connections or ends.
    LocalServiceProcess(const std::filesystem::path& binary, const std::filesystem::path& data_dir,
                        const std::filesystem::path& log, int port, const std::string& api_key,
                        const std::vector<std::string>& extra = {});
    ~LocalServiceProcess();
    LocalServiceProcess(const LocalServiceProcess&) = delete;
    LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

    bool ready() const { return ready_; }
    std::string log() const;
    pid_t pid() const { return pid_; }
    /// The peak resident memory of the process so far (VmHWM), in KiB.
    long peak_rss_kib() const;

    /// SIGTERM, then SIGKILL after 10 s; waits for the end.
    void stop();
    /// SIGTERM, then waits up to `guard` for the process to end by itself:
    /// its wait status, or nullopt when the guard ran out (it is then
    /// killed). The guard only ends a hang.
    std::optional<int> terminate(std::chrono::seconds guard);
    /// SIGKILL at once, as a crash; waits for the end.
    void kill();

private:
    std::filesystem::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);

}  // namespace testing_support
