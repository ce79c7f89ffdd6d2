/*
 * Keeps the latest stop signal in one process-wide atomic, which working code polls and turns into
 * an exception outside the handler.
 */
#include "tarvik/shared/stop_request.hpp"

#include <atomic>
#include <csignal>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"

namespace tarvik::stop {
namespace {

std::atomic<int> requested_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

}  // namespace

// Relaxed order suffices: no other data is published along with the number.
void request(int signal) noexcept { requested_signal.store(signal, std::memory_order_relaxed); }

int requested() noexcept { return requested_signal.load(std::memory_order_relaxed); }

void throw_if_requested() {
    const int signal = requested();
    if (signal == 0) return;
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
    // The request stays set after the throw, so later checks throw too, until reset().
    throw Interrupted(signal, fmt::format("已中断 / stopped by {}", name));
}

void reset() noexcept { requested_signal.store(0, std::memory_order_relaxed); }

}  // namespace tarvik::stop
