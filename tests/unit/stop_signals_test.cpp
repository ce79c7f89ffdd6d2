// SIGINT and SIGTERM as the command-line layer handles them: the first is
// only recorded for the command to honour; a second one ends the process at
// once; a signal the process was started with ignored stays ignored. Each
// case runs in a child process of its own, which installs the handlers and
// raises the signals itself, so that nothing depends on timing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "cli/stop_signals.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace {

// Runs `body` in a child (which may only do what is safe after a fork in a
// threaded process: no allocation) and returns its exit status, or -signal
// when a signal ended it.
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        body();
        ::_exit(99);  // the body always ends the child itself
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(StopSignals, TheFirstSignalIsOnlyRecordedForTheCommandToHonour) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const int status = in_child([signal] {
            cli::install_stop_signals();
            ::raise(signal);
            // Still running, and the request names the signal.
            ::_exit(tarvik::stop::requested() == signal ? 0 : 1);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(StopSignals, ASecondSignalEndsTheProcessAtOnceWithItsStatus) {
    const struct {
        int first;
        int second;
        int status;
    } cases[] = {
        {SIGINT, SIGINT, 130},    // Ctrl-C twice
        {SIGINT, SIGTERM, 143},
        {SIGTERM, SIGINT, 130},
        {SIGTERM, SIGTERM, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        const int status = in_child([c] {
            cli::install_stop_signals();
            ::raise(c.first);
            if (tarvik::stop::requested() != c.first) ::_exit(1);
            // The command never got round to honouring it.
            ::raise(c.second);
            ::_exit(2);
        });
        EXPECT_EQ(status, c.status);
    }
}

TEST(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const int status = in_child([signal] {
            ::signal(signal, SIG_IGN);
            cli::install_stop_signals();
            ::raise(signal);
            ::raise(signal);
            ::_exit(tarvik::stop::requested() == 0 ? 0 : 1);
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
