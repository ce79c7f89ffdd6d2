#pragma once
// A cap on the bytes per second a client moves in one direction, shared by
// all its transfers: a token bucket. Transfers take what they move; once
// the bucket is empty they pause (libcurl's pause, so their sockets are not
// read or written) until it has filled again. A transfer may take a little
// more than is left, one callback's worth, and the debt is waited off, so
// over any longer stretch the rate stays at the cap.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarvik::http {

class RateBucket {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `bytes_per_second` at least 1. The bucket starts empty, so that a
    /// run keeps under the cap from its first byte, and holds a tenth of a
    /// second's bytes (at least 16 KiB, one callback's worth), so that after
    /// a pause in the traffic nothing bursts more than that.
    /// `clock`: steady_clock's when empty.
    explicit RateBucket(int64_t bytes_per_second, Clock clock = {});

    int64_t rate() const { return rate_; }
    /// The most one callback should move at once (what the bucket holds
    /// when full), so that no debt outlasts a tenth of a second by much.
    int64_t most_at_once() const { return capacity_; }
    /// Nothing may move now: the bucket is empty, or in debt.
    bool empty();
    /// Counts `bytes` just moved.
    void take(int64_t bytes);
    /// How long until something may move again; zero when it may now.
    std::chrono::nanoseconds until_refilled();

private:
    void refill();

    int64_t rate_;
    int64_t capacity_;
    Clock clock_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace tarvik::http
