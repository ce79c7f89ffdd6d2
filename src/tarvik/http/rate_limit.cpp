/*
 * Keeps the token count without a timer: each query or take() first credits the time since the
 * last refill, up to the capacity, and the count may go negative as debt.
 */
#include "tarvik/http/rate_limit.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik::http {

// Relies on the members' declaration order: capacity_ is computed from rate_, and last_ calls
// clock_.
RateBucket::RateBucket(int64_t bytes_per_second, Clock clock)
    : rate_(std::max<int64_t>(1, bytes_per_second)),
      capacity_(std::max<int64_t>(rate_ / 10, 16 * 1024)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tokens_(0),
      last_(clock_()) {}

void RateBucket::refill() {
    const auto now = clock_();
    if (now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(capacity_), tokens_ + seconds * static_cast<double>(rate_));
    last_ = now;
}

bool RateBucket::empty() {
    refill();
    return tokens_ <= 0;
}

void RateBucket::take(int64_t bytes) {
    refill();
    tokens_ -= static_cast<double>(bytes);
}

std::chrono::nanoseconds RateBucket::until_refilled() {
    refill();
    if (tokens_ > 0) return std::chrono::nanoseconds(0);
    // Just past the moment the debt is paid, so that a bucket asked again
    // then is no longer empty.
    const double seconds = (1.0 - tokens_) / static_cast<double>(rate_);
    // At a rate of 1000 with -499 tokens, the wait is 500 / 1000 s = 500 ms, which leaves one
    // token.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9)));
}

}  // namespace tarvik::http
