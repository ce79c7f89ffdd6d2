/*
 * Sorts failures into those worth repeating and those not, computes the waits, and words the
 * notices and final errors. Failures arrive as exception pointers and are rethrown locally so that
 * catch clauses can tell their types apart. The wait found by worth_another is meant for delay,
 * which weighs it against the backoff. The generator in jitter is the only state kept between
 * calls.
 */
#include "tarvik/transfer/retry_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace tarvik::retry {

std::optional<Worth> worth_another(std::exception_ptr failure, http::Resend resend) {
    const bool only_unsent = resend == http::Resend::OnlyUnsent;
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& e) {
        using Stage = TransportError::Stage;
        if (e.stage() == Stage::Unknown) return std::nullopt;
        // Once the request has gone out it may have taken effect, so only a failure from an
        // earlier stage passes here.
        if (e.stage() == Stage::Sent && only_unsent) return std::nullopt;
        return Worth{e.cause(), std::nullopt};
    } catch (const HttpStatusError& e) {
        // The service answered: what it was asked has reached it.
        if (only_unsent || !http::busy_or_broken(e.status())) return std::nullopt;
        std::optional<Millis> wait;
        // A value that cannot be parsed leaves the wait empty, and delay then falls back to the
        // jittered backoff.
        if (!e.retry_after().empty()) wait = parse_retry_after(e.retry_after(), std::chrono::system_clock::now());
        return Worth{fmt::format("HTTP {}", e.status()), wait};
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<Millis> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // More digits than any sensible wait: the longest one.
        if (value.size() > 9) return MOST_RETRY_AFTER;
        // Nine digits at most, so neither stoll nor the multiplication can overflow. "120" gives
        // 120000 ms; a value above MOST_RETRY_AFTER is returned whole here and cut in delay.
        return Millis(std::stoll(std::string(value)) * 1000);
    }
    // curl_getdate needs a terminated string, which a view does not promise, and returns -1 for
    // text it cannot read as a date.
    const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    if (when == -1) return std::nullopt;
    // In whole seconds first: a date the clock cannot hold (before 1678 or
    // after 2262) never becomes a time point, which would overflow.
    const time_t seconds_now = std::chrono::system_clock::to_time_t(now);
    if (when < seconds_now) return Millis(0);
    if (when - seconds_now > std::chrono::duration_cast<std::chrono::seconds>(MOST_RETRY_AFTER).count()) {
        return MOST_RETRY_AFTER;
    }
    const auto at = std::chrono::system_clock::from_time_t(when);
    // The comparison above was in whole seconds, so a date within the current second may already
    // lie a fraction behind now.
    return at <= now ? Millis(0) : std::chrono::duration_cast<Millis>(at - now);
}

Millis floor_wait(int retry) {
    // The clamp keeps the shift in range for any retry number, zero and negative ones included.
    const int doublings = std::clamp(retry - 1, 0, 16);
    // Gives 100, 200, 400 ms and so on; the seventh retry would reach 6400 and is held at 6000.
    return std::min(MOST_BACKOFF / 10, Millis(LEAST_WAIT.count() << doublings));
}

Millis delay(int retry, std::optional<Millis> retry_after, double random) {
    const Millis least = floor_wait(retry);
    // std::clamp requires its lower bound not to exceed the upper, which the max guarantees. A
    // Retry-After of 0 at the third retry becomes 400 ms.
    if (retry_after) return std::clamp(*retry_after, least, std::max(least, MOST_RETRY_AFTER));
    const int doublings = std::clamp(retry - 1, 0, 16);
    const Millis ceiling = std::min(MOST_BACKOFF, Millis(1000LL << doublings));
    // At the fourth retry the ceiling is 8000 ms: a random 0.5 gives 4000, while 0.0625 gives 500,
    // which the floor raises to 800.
    const Millis jittered(static_cast<long long>(std::floor(random * static_cast<double>(ceiling.count()))));
    return std::max(least, jittered);
}

double jitter() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    // Each draw changes the generator's state, so concurrent callers must take turns.
    const std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::string notice_text(int retry, int retries, Millis wait, std::string_view cause) {
    // Whole seconds, to the nearest: every retry waits at least a tenth of
    // a second, which would otherwise read as a whole one.
    const long long seconds = (wait.count() + 500) / 1000;
    return fmt::format("retry {}/{} in {} s: {}", retry, retries, seconds, cause);
}

std::exception_ptr after_attempts(std::exception_ptr failure, int attempts) {
    const auto told = [attempts](const char* message) {
        return fmt::format("{} (尝试 {} 次 / after {} attempts)", message, attempts, attempts);
    };
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& e) {
        // A new exception of the same type carries over stage and cause, so the failure can still
        // be classified after its message changes. Failures of other types are returned as they
        // came.
        return std::make_exception_ptr(TransportError(told(e.what()), e.stage(), e.cause()));
    } catch (const HttpStatusError& e) {
        return std::make_exception_ptr(HttpStatusError(e.status(), told(e.what()), e.retry_after()));
    } catch (...) {
    }
    return failure;
}

void pause(Millis wait) {
    // A fixed deadline on the steady clock keeps oversleeping in the slices from adding up, and
    // changes to the system time have no effect.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Checked before the deadline, so a pending stop is noticed even when the wait is zero.
        stop::throw_if_requested();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Slices of at most 50 ms bound how long a stop request goes unnoticed.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, Millis(50)));
    }
}

}  // namespace tarvik::retry
