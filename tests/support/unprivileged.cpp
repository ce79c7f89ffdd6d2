#include "support/unprivileged.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tarvik/shared/errors.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The user the children become: nobody, on Debian and most others.
constexpr uid_t OTHER_USER = 65534;
constexpr gid_t OTHER_GROUP = 65534;

// Drops root's privileges in a forked child; true when it is another user
// now (or never was root). Allocates nothing.
bool become_other_user() {
    if (::geteuid() != 0) return true;
    return ::setgid(OTHER_GROUP) == 0 && ::setuid(OTHER_USER) == 0;
}

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// A copy of a binary in a fresh folder that every user may enter and read;
// both go when this does.
class ReadableCopy {
public:
    explicit ReadableCopy(const fs::path& binary) : path_(folder_ / binary.filename().string()) {
        fs::permissions(folder_.path(), fs::perms(0755));
        fs::copy_file(binary, path_);
        fs::permissions(path_, fs::perms(0755));
    }
    const fs::path& path() const { return path_; }

private:
    TempDir folder_;
    fs::path path_;
};

}  // namespace

// Runs `work` in a child process without root's override of permissions and
// returns what it wrote to the pipe; the tests run as root on CI.
std::string run_unprivileged(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        if (!become_other_user()) {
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
    const std::string out = drain(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

RunResult run_binary_unprivileged(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    const ReadableCopy binary(TARVIK_BINARY);
    std::vector<std::string> argv_strings{binary.path().string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment;
    // Made before the fork: the child may not allocate.
    std::vector<char*> argv = exec_array(argv_strings);
    std::vector<char*> envp = exec_array(env_strings);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (!become_other_user()) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    result.out = drain(out_pipe[0]);
    result.err = drain(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace testing_support
