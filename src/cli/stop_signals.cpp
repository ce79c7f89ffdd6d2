#include "cli/stop_signals.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

#include "cli/exit_status.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace cli {
namespace {

// Read by the handler: whether the error stream is a terminal, so that the
// prompt after a second Ctrl-C comes on a line of its own (after the "^C"
// the terminal echoed).
volatile std::sig_atomic_t error_stream_is_terminal = 0;

// Async-signal-safe only: an atomic store, write(2), _exit(2).
void on_stop_signal(int signal) {
    if (tarvik::stop::requested() != 0) {
        if (error_stream_is_terminal != 0) {
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
        }
        ::_exit(signal_status(signal));
    }
    tarvik::stop::request(signal);
}

}  // namespace

void install_stop_signals() {
    error_stream_is_terminal = ::isatty(STDERR_FILENO) == 1 ? 1 : 0;
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        // Both are held while the handler runs; a second one comes after it.
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        // Reads and writes go on after the handler (the output must not fail
        // with EINTR); poll(2), where transfers wait, returns early anyway.
        // The handler stays for the second signal: no SA_RESETHAND.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

int end_by_signal_if_stopped(int status) {
    const int signal = tarvik::stop::requested();
    if (signal == 0 || status != signal_status(signal)) return status;
    std::fflush(nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal);
    return status;  // only if the signal could not end the process
}

}  // namespace cli
