#pragma once
// Runs the built tarvik binary as a user would, with a chosen HOME and no
// proxy variables, and captures what it wrote.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_constants.hpp"

namespace testing_support {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::optional<std::filesystem::path> home;  // HOME; unset when absent
    std::map<std::string, std::string> env;     // extra variables
    std::optional<std::filesystem::path> cwd;
    std::string stdin_text;
    /// Another binary than the one under test (the user's build).
    std::optional<std::string> binary;
    /// Files that stand for standard output and the error stream instead of
    /// capturing them (for instance /dev/full).
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
    /// A run still going after this long is killed (status 128 + 9), so a
    /// hang fails its test instead of stalling the suite.
    int timeout_seconds = 120;
};

/// Whether a URL names this machine (127.0.0.0/8, localhost or [::1]).
bool is_loopback_url(const std::string& url);

RunResult run_tarvik(const std::vector<std::string>& args, const RunOptions& options = {});

/// The binary started in the background, for a test that acts on it while
/// it runs (signals it as a terminal or a service manager would). It starts
/// with SIGINT and SIGTERM at their default action and unblocked, as from an
/// interactive shell, whatever the test process was given. Killed and
/// reaped if still running when this goes.
class StartedBinary {
public:
    StartedBinary(const std::vector<std::string>& args, const RunOptions& options = {});
    ~StartedBinary();
    StartedBinary(const StartedBinary&) = delete;
    StartedBinary& operator=(const StartedBinary&) = delete;

    pid_t pid() const { return pid_; }
    /// Sends `signal` to the program (not to the test).
    void send_signal(int signal) const;
    /// Waits until `condition` holds (true), or the program ends or its
    /// time-out passes first (false); the program is not reaped.
    bool wait_until(const std::function<bool()>& condition) const;
    /// Whether the program has `file` open (seen in /proc).
    bool holds_open(const std::filesystem::path& file) const;
    /// Waits for the end (killing it at its time-out) and collects what it
    /// wrote.
    RunResult finish();

private:
    std::vector<std::string> args_;
    int timeout_seconds_;
    std::chrono::steady_clock::time_point deadline_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    pid_t pid_ = -1;
};
/// The environment a run of the binary gets: this process's, without what
/// would change the binary's behaviour behind a test's back (HOME, colour
/// and terminal settings, proxies, every TARVIK_ setting), plus the options'
/// own.
std::vector<std::string> child_environment(const RunOptions& options);

/// The null-terminated array of pointers into `strings` that execve takes.
/// Made before a fork: the child must not allocate.
std::vector<char*> exec_array(std::vector<std::string>& strings);

/// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// /dev/shm where it can be written, else /tmp: for data that a test has
/// synced many times, where a shared disk's syncs would set the pace.
std::filesystem::path memory_backed_tmp();

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

/// A HOME holding .ZAVR/server.conf with the given content.
void write_server_conf(const std::filesystem::path& home, const std::string& content);

}  // namespace testing_support
