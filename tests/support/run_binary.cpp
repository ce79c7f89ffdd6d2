/*
 * Runs the program as a child process and gathers its status and output, with helpers for the
 * files and directories such runs need. StartedBinary forks with standard streams on unlinked
 * temporary files, and finish() polls for the end, kills at the deadline and then reads those
 * files back. Files are used rather than pipes, so the child cannot block on output that nobody is
 * reading yet. pid_ is positive only while the child is unreaped, and the destructor relies on
 * that to clean up. Captured standard output is also searched for requests that left the machine.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

// For a run killed because it never ended: what each of its threads was
// waiting in, so that a hang seen once can be told apart from a slow run.
std::string where_stuck(pid_t pid, int seconds) {
    std::string text = "\n[test harness] killed after " + std::to_string(seconds) + " s";
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        auto first_line = [](const std::filesystem::path& file) {
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);
            return line;
        };
        text += "\n  thread " + task.path().filename().string() + ": wchan " + first_line(task.path() / "wchan") +
                ", syscall " + first_line(task.path() / "syscall");
    }
    return text + "\n";
}

// The child's copies of the descriptor share its file offset, which its writes have left at the
// end, so reading has to start with a rewind.
std::string slurp_fd(int fd) {
    std::string content;
    char buffer[65536];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
    return content;
}

// The name is removed at once, so the file lives only as long as a descriptor to it and nothing is
// left behind if the test crashes.
int temp_fd() {
    char name[] = "/tmp/tarvik-run-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    return fd;
}

// Every request the program sends is announced by its trace line before it
// goes out; a test that lets one leave the machine fails.
void expect_only_loopback_requests(const std::vector<std::string>& args, const std::string& out) {
    constexpr std::string_view mark = "[debug] ";
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + start, end - start);
        if (line.substr(0, mark.size()) == mark) {
            const size_t space = line.find(' ', mark.size());
            const std::string url(space == std::string_view::npos ? "" : line.substr(space + 1));
            if (!is_loopback_url(url)) {
                std::string command;
                for (const auto& arg : args) command += " " + arg;
                ADD_FAILURE() << "a test sent a request off this machine: " << line << "\n  tarvik" << command;
            }
        }
        start = end + 1;
    }
}

}  // namespace

bool is_loopback_url(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const std::string rest = url.substr(scheme + 3);
    const std::string host = rest.substr(0, rest.find_first_of("/?#"));
    // The brackets contain colons, so this form is matched before the port is cut off at the first
    // colon. After the 5 characters only a port may follow.
    if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
    const std::string name = host.substr(0, host.find(':'));
    // The digits-and-dots test keeps out names such as 127.example.org, which only begin like a
    // loopback address.
    return name == "localhost" ||
           (name.rfind("127.", 0) == 0 && name.find_first_not_of("0123456789.") == std::string::npos);
}

std::vector<std::string> child_environment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // A variable that the options set is dropped here, so the child does not get it twice.
        if (name == "HOME" || name == "NO_COLOR" || name == "TERM" || name == "COLUMNS" || name == "LINES" ||
            name.rfind("TARVIK_", 0) == 0 || options.env.count(name) > 0) {
            continue;
        }
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Proxy variables are in use in both lower and upper case, hence the comparison in lower
        // case.
        if (lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy" || lower == "no_proxy") continue;
        env.push_back(entry);
    }
    if (options.home) env.push_back("HOME=" + options.home->string());
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into the strings themselves, so the vector must outlive the array and stay
// unchanged until execve().
std::vector<char*> exec_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

RunResult run_tarvik(const std::vector<std::string>& args, const RunOptions& options) {
    return StartedBinary(args, options).finish();
}

StartedBinary::StartedBinary(const std::vector<std::string>& args, const RunOptions& options)
    : args_(args), timeout_seconds_(options.timeout_seconds) {
    std::vector<std::string> env_strings = child_environment(options);

    std::vector<std::string> argv_strings{options.binary ? *options.binary : std::string(TARVIK_BINARY)};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());

    out_fd_ = temp_fd();
    err_fd_ = temp_fd();
    in_fd_ = temp_fd();
    // The child shares this file offset, so the text is rewound after writing. With no text the
    // file is empty and the child reads end of file at once.
    if (!options.stdin_text.empty()) {
        if (::write(in_fd_, options.stdin_text.data(), options.stdin_text.size()) < 0) throw std::runtime_error("write");
        ::lseek(in_fd_, 0, SEEK_SET);
    }

    // Everything the child needs is made here: between fork and exec it may
    // not allocate, since another thread (a test server's) may have held the
    // allocator's lock at the fork, and the child would wait on it forever.
    std::vector<char*> argv = exec_array(argv_strings);
    std::vector<char*> envp = exec_array(env_strings);
    const std::string stdout_file = options.stdout_file ? options.stdout_file->string() : std::string();
    const std::string stderr_file = options.stderr_file ? options.stderr_file->string() : std::string();
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);

    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // From here to execve() the child makes only plain system calls. It leaves by _exit(), which
    // runs none of the test process's exit handlers and does not flush its copied stream buffers.
    // Status 127 means that the program never started.
    if (pid_ == 0) {
        ::dup2(in_fd_, 0);
        ::dup2(out_fd_, 1);
        ::dup2(err_fd_, 2);
        const std::pair<const std::string*, int> redirects[] = {{&stdout_file, 1}, {&stderr_file, 2}};
        for (const auto& [file, fd] : redirects) {
            if (file->empty()) continue;
            const int opened = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(127);
            ::close(opened);
        }
        // Comes after the redirects, so a relative stdout_file is taken from the test's directory,
        // while a relative binary path is taken from the new one.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        // A suite run as a background job of a script has SIGINT ignored,
        // which the program would keep.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

// After finish() pid_ is -1, so nothing is killed here. Otherwise the child is killed and also
// reaped, or it would stay a zombie.
StartedBinary::~StartedBinary() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (const int fd : {out_fd_, err_fd_, in_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

void StartedBinary::send_signal(int signal) const {
    // kill() with -1 would signal every process the user may signal, so a collected child must be
    // ruled out.
    if (pid_ > 0) ::kill(pid_, signal);
}

bool StartedBinary::wait_until(const std::function<bool()>& condition) const {
    for (;;) {
        if (condition()) return true;
        siginfo_t info{};
        // Not reaped: finish() collects the status.
        const int checked = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        // With WNOHANG a child still running leaves si_pid at 0. The condition is asked once more
        // because it may have come true just before the program ended.
        if ((checked == 0 && info.si_pid == pid_) || (checked < 0 && errno != EINTR)) return condition();
        if (std::chrono::steady_clock::now() > deadline_) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The links in /proc hold resolved absolute paths, so the wanted path is resolved before it is
// compared.
bool StartedBinary::holds_open(const std::filesystem::path& file) const {
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(file, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
        std::error_code unreadable;
        // A descriptor may be closed between the listing and this read. The error check keeps the
        // empty path of a failed read from matching.
        if (std::filesystem::read_symlink(entry.path(), unreadable) == wanted && !unreadable) return true;
    }
    return false;
}

// Can be called once: it reaps the child, and a second call throws.
RunResult StartedBinary::finish() {
    if (pid_ <= 0) throw std::logic_error("the program was already collected");
    int status = 0;
    std::string killed;  // where a run that never ended was stuck
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline_) {
            killed = where_stuck(pid_, timeout_seconds_);
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    RunResult result;
    // A death by signal becomes 128 plus its number, as in a shell: SIGTERM (15) gives 143 and
    // SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp_fd(out_fd_);
    result.err = slurp_fd(err_fd_) + killed;
    expect_only_loopback_requests(args_, result.out);
    return result;
}

// mkdtemp() writes the chosen name over the X characters, so path_ is set only afterwards.
TempDir::TempDir(const std::filesystem::path& parent) {
    std::string name = (parent / "tarvik-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
    path_ = name;
}

std::filesystem::path memory_backed_tmp() {
    // Creating entries in a directory takes both write and search permission.
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Give back permissions that a test took away, so everything can go.
    (void)std::system(("chmod -R u+rwx '" + path_.string() + "' 2>/dev/null").c_str());
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_server_conf(const std::filesystem::path& home, const std::string& content) {
    write_file(home / ".ZAVR" / "server.conf", content);
}

}  // namespace testing_support
