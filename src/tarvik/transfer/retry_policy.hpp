#pragma once
// When a failed request is worth another attempt, and how long to wait
// before it: the one rule for every request a command retries (the attempts
// themselves are counted in attempts.hpp).
// Worth it: the network failed on the way (refused, reset, closed without
// an answer, name not found, TLS cut, a stall, a body cut short) or the
// service said it is busy or broken for now (408, 429, 500, 502, 503, 504).
// Never: any other refusal (401, 403, a proxy's 407 or its refusal of a
// tunnel, a TLS handshake the ends cannot agree on, a refused certificate),
// bytes that are not the ones asked for, a local or configuration problem. A request that changes state on the service
// may have been applied once it went out (http::Resend::OnlyUnsent): it is
// tried again only when no byte of it was sent.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/http/message.hpp"

namespace tarvik::retry {

using Millis = std::chrono::milliseconds;

/// Why another attempt may help: the cause in a few words, and the wait the
/// service asked for, if it did.
struct Worth {
    std::string cause;
    std::optional<Millis> retry_after;
};

/// Whether `failure` is worth another attempt of a request that may go out
/// again as `resend` says.
std::optional<Worth> worth_another(std::exception_ptr failure, http::Resend resend);

/// A Retry-After value: delay seconds, or an HTTP date (then the time from
/// now until it, never negative); nullopt when it is neither.
std::optional<Millis> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

/// The longest wait a service's Retry-After may impose.
inline constexpr Millis MOST_RETRY_AFTER{5 * 60 * 1000};
/// The longest wait between attempts otherwise.
inline constexpr Millis MOST_BACKOFF{60 * 1000};

/// The shortest wait before retry number `retry` (1 for the first), of any
/// request whatever it got: LEAST_WAIT × 2^(retry-1), at most a tenth of
/// MOST_BACKOFF (a tenth of the doubling second below, all the way).
/// No retry goes at once, so no answer can make a request hammer.
Millis floor_wait(int retry);
inline constexpr Millis LEAST_WAIT{100};

/// The wait before retry number `retry` (1 for the first): the service's
/// Retry-After (at most MOST_RETRY_AFTER), else full jitter over
/// min(MOST_BACKOFF, 1 s × 2^(retry-1)), `random` being uniform in [0, 1);
/// never less than floor_wait(retry).
Millis delay(int retry, std::optional<Millis> retry_after, double random);

/// A uniform number in [0, 1) for delay(), from a generator seeded once.
double jitter();

/// "retry 2/5 in 4 s: connection reset by peer": the wait in whole
/// seconds, to the nearest (a floor's tenth of a second is "in 0 s").
std::string notice_text(int retry, int retries, Millis wait, std::string_view cause);

/// The failure after the last of `attempts` attempts: the same kind, its
/// message saying how many were made.
std::exception_ptr after_attempts(std::exception_ptr failure, int attempts);

/// Waits `wait`, ending early (Interrupted) when the command is asked to stop.
void pause(Millis wait);

}  // namespace tarvik::retry
