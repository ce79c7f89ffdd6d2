/*
 * Keeps the count of a request's failed attempts and turns each failure into a wait or a final
 * error, taking the verdict, timing and wording from the retry_policy functions.
 */
#include "tarvik/transfer/attempts.hpp"

#include <utility>

namespace tarvik::retry {

Announce naming(std::string label, Announce told) {
    // Wrapping an empty function would make a non-empty one, which would pass the check in
    // failed() and then throw when called.
    if (!told) return told;
    return [label = std::move(label), told = std::move(told)](const Notice& notice) {
        Notice named = notice;
        named.text = label + ": " + notice.text;
        told(named);
    };
}

Attempts::Attempts(int retries, http::Resend resend, Announce announce)
    : retries_(retries), resend_(resend), announce_(std::move(announce)) {}

std::optional<Millis> Attempts::failed(std::exception_ptr& failure, const KeepWhatCame& keep) {
    const std::optional<Worth> worth = retries_ > 0 ? worth_another(failure, resend_) : std::nullopt;
    if (!worth) {
        // This failure is not counted yet, hence the one added; a first failure keeps its message
        // unchanged.
        if (failures_ > 0) failure = after_attempts(failure, failures_ + 1);
        return std::nullopt;
    }
    const int64_t further = keep ? keep() : 0;
    failures_ = further >= FRESH_COUNT ? 1 : failures_ + 1;
    // With 2 retries, the third failure in a row ends the attempts.
    if (failures_ > retries_) {
        failure = after_attempts(failure, failures_);
        return std::nullopt;
    }
    const Millis wait = further > 0 ? floor_wait(failures_) : delay(failures_, worth->retry_after, jitter());
    if (announce_) {
        announce_(Notice{failures_, retries_, wait, worth->cause, notice_text(failures_, retries_, wait, worth->cause)});
    }
    return wait;
}

}  // namespace tarvik::retry
