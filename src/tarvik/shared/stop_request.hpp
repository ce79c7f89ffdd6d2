#pragma once
// A request to stop the running command, made by a signal (Ctrl-C, SIGTERM)
// and honoured where the library waits: between rounds of transfers, while
// it waits before another attempt, between pieces of a hash. The signal
// handler itself only records it (an atomic store is all it may do).

namespace tarvik::stop {

/// Records that `signal` asked the process to stop; async-signal-safe.
void request(int signal) noexcept;
/// The signal that asked the process to stop, or 0.
int requested() noexcept;
/// Throws Interrupted, naming the signal, once a stop was requested.
void throw_if_requested();
/// Forgets a request (tests that run several commands in one process).
void reset() noexcept;

}  // namespace tarvik::stop
