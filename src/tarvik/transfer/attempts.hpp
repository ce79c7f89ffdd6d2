#pragma once
// The attempts of one request: the one loop of wait, count and give up that
// every request a command tries again goes through. After a failed attempt
// it asks retry_policy whether the failure is worth another and, while
// retries are left, gives the wait before it and announces it ("retry 2/5
// in 4 s: cause"); otherwise the failure to report, which says how many
// attempts were made once there were several. A request that goes again on
// its own waits here (until_done, retry::pause); a transfer waits through
// its TransferLoop while the others run on (TransferLoop::retry).

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "tarvik/http/message.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/transfer/retry_policy.hpp"

namespace tarvik::retry {

/// Another attempt is coming: the retry's number among those allowed, the
/// wait before it and its cause. It reads as its line ("retry 2/5 in 4 s:
/// cause") wherever only the line is wanted.
struct Notice {
    int retry = 0;    // from 1, counted since the request last got FRESH_COUNT bytes further
    int retries = 0;  // allowed
    Millis wait{0};
    std::string cause;
    std::string text;  // notice_text of the above

    operator const std::string&() const { return text; }  // NOLINT: implicit on purpose
};

/// Receives each announcement of another attempt.
using Announce = std::function<void(const Notice& notice)>;

/// `told` with every line led by what the request is of ("part 2 of 5: retry
/// 1/3 in 2 s: HTTP 503"), so that two requests of one file retried at once
/// read apart; empty when `told` is.
Announce naming(std::string label, Announce told);

/// Called once a failure is found worth another attempt, before it is
/// counted: keeps what the failed attempt got and says how many bytes
/// further than any attempt before it the request now stands (0 when it
/// got no body byte, or only bytes it had had before).
using KeepWhatCame = std::function<int64_t()>;

/// The one rule that bounds the attempts of a request, whatever its answers:
/// - every retry waits at least retry::floor_wait(count), so no attempt
///   follows the last at once;
/// - an attempt that got further (KeepWhatCame > 0) waits only that floor:
///   a connection cut while the service was sending is no sign of a
///   service in trouble;
/// - the count starts over only when an attempt got at least FRESH_COUNT
///   bytes further than ever before (new ground, never the same bytes
///   again); any other failed attempt, one that got a few bytes further
///   included, counts, and `retries` of them in a row end the attempts.
/// So a request of N bytes is sent at most (retries + 1) × (1 + N /
/// FRESH_COUNT) times, however its answers are cut.
inline constexpr int64_t FRESH_COUNT = static_cast<int64_t>(PIECE_SIZE);

class Attempts {
public:
    /// Up to `retries` attempts after the first, of a request that may go
    /// out again as `resend` says.
    Attempts(int retries, http::Resend resend, Announce announce = {});

    /// The attempt just made failed with `failure`. Returns the wait before
    /// the next one, announced; or nullopt when there is none, `failure`
    /// then being the one to report.
    std::optional<Millis> failed(std::exception_ptr& failure, const KeepWhatCame& keep = {});

    /// Failed attempts counted so far (since the last that got FRESH_COUNT
    /// bytes further).
    int failures() const { return failures_; }

private:
    int retries_;
    http::Resend resend_;
    Announce announce_;
    int failures_ = 0;
};

/// Calls `attempt` until it returns, waiting between attempts (retry::pause,
/// cut short by a request to stop) as `attempts` allow; what it returns, or
/// the failure that ends the attempts.
template <class Attempt>
auto until_done(Attempts& attempts, Attempt&& attempt) -> decltype(attempt()) {
    for (;;) {
        try {
            return attempt();
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            const std::optional<Millis> wait = attempts.failed(failure);
            if (!wait) std::rethrow_exception(failure);
            pause(*wait);
        }
    }
}

}  // namespace tarvik::retry
