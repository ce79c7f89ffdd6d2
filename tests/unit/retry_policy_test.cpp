// What a failure is worth another attempt, how long to wait before it, and
// how the last failure tells the attempts made: pure rules, as tables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/retry_policy.hpp"

namespace retry = tarvik::retry;
using retry::Millis;
using tarvik::http::Resend;
using Stage = tarvik::TransportError::Stage;

namespace {

// Pins the retry rules as pure functions, with the clock reading and the random draw passed in so
// that each wait is exact. A failure travels as an exception_ptr: worth_another() decides whether
// it merits another attempt and carries the cause and any Retry-After, delay() turns the retry's
// number, that wait and a draw into a pause, and notice_text() and after_attempts() put the
// attempts into words.
TEST(RetryPolicy, WhatIsWorthAnotherAttempt) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool repeatable;   // worth it for a GET (AnyTime) or a part (ByRetry)
        bool only_unsent;  // worth it for a session's opening, completion, a delete
    };
    // The third argument is the bare reason, which comes back as the cause; the first is the full
    // message.
    const auto transport = [](Stage stage) {
        return std::make_exception_ptr(tarvik::TransportError("x", stage, "connection reset by peer"));
    };
    const auto status = [](long code) { return std::make_exception_ptr(tarvik::HttpStatusError(code, "x")); };
    const std::vector<Case> cases = {
        {"nothing went out", transport(Stage::NotSent), true, true},
        {"it went out, no answer", transport(Stage::Sent), true, false},
        {"not the network's doing", transport(Stage::Unknown), false, false},
        {"408", status(408), true, false},
        {"429", status(429), true, false},
        {"500", status(500), true, false},
        {"502", status(502), true, false},
        {"503", status(503), true, false},
        {"504", status(504), true, false},
        {"501", status(501), false, false},
        {"505", status(505), false, false},
        {"400", status(400), false, false},
        {"401", status(401), false, false},
        {"404", status(404), false, false},
        {"416", status(416), false, false},
        {"wrong bytes", std::make_exception_ptr(tarvik::IntegrityError("x")), false, false},
        {"a refusal in the envelope", std::make_exception_ptr(tarvik::ZentrelApiError("x")), false, false},
        {"a malformed answer", std::make_exception_ptr(tarvik::JsonDecodeError("x")), false, false},
        {"the disk", std::make_exception_ptr(tarvik::FileSystemError("x")), false, false},
        {"a stop", std::make_exception_ptr(tarvik::Interrupted(2, "x")), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry::worth_another(c.failure, Resend::AnyTime).has_value(), c.repeatable);
        EXPECT_EQ(retry::worth_another(c.failure, Resend::ByRetry).has_value(), c.repeatable);
        // Once a request went out, the service may have acted on it even though no answer came, so
        // under OnlyUnsent just the failure at NotSent qualifies. Even a 503 does not.
        EXPECT_EQ(retry::worth_another(c.failure, Resend::OnlyUnsent).has_value(), c.only_unsent);
    }
    EXPECT_EQ(retry::worth_another(transport(Stage::Sent), Resend::AnyTime)->cause, "connection reset by peer");
    // The cause is built from the status code, not from the exception's message, which is "x"
    // here.
    EXPECT_EQ(retry::worth_another(status(503), Resend::ByRetry)->cause, "HTTP 503");
}

TEST(RetryPolicy, TheServicesRetryAfterIsHonouredWithinFiveMinutes) {
    // A fixed now makes the dates exact: 08:49:47 is 10 s ahead, 08:54:37 is exactly the five
    // minutes allowed, and 08:54:38 is one second over and cut back to them.
    const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* value;
        // No value means the header could not be read, which differs from Millis(0), a readable
        // request not to wait.
        std::optional<Millis> wait;
    };
    const std::vector<Case> cases = {
        {"0", Millis(0)},
        {"7", Millis(7000)},
        {" 12 ", Millis(12000)},
        {"Sun, 06 Nov 1994 08:49:47 GMT", Millis(10000)},
        {"Sun, 06 Nov 1994 08:49:00 GMT", Millis(0)},  // already past
        // Dates beyond what the clock holds (about 1678 to 2262) are
        // clamped before any arithmetic: far ahead waits the most, long
        // past not at all.
        {"Fri, 31 Dec 9999 23:59:59 GMT", retry::MOST_RETRY_AFTER},
        {"Thu, 01 Jan 2300 00:00:00 GMT", retry::MOST_RETRY_AFTER},
        {"Sun, 06 Nov 1994 08:54:37 GMT", retry::MOST_RETRY_AFTER},
        {"Sun, 06 Nov 1994 08:54:38 GMT", retry::MOST_RETRY_AFTER},
        {"Sat, 01 Jan 1600 00:00:00 GMT", Millis(0)},
        {"99999999999999", retry::MOST_RETRY_AFTER},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry::parse_retry_after(c.value, now), c.wait);
    }
    const std::exception_ptr busy =
        std::make_exception_ptr(tarvik::HttpStatusError(503, "x", "3"));
    EXPECT_EQ(retry::worth_another(busy, Resend::AnyTime)->retry_after, Millis(3000));
    // The service's wait replaces the jittered one, which with this draw would be 500 ms. An hour,
    // as in the next check, is cut to the most allowed.
    EXPECT_EQ(retry::delay(1, Millis(3000), 0.5), Millis(3000));
    EXPECT_EQ(retry::delay(1, Millis(3600 * 1000), 0.5), retry::MOST_RETRY_AFTER);
}

// No retry goes at once, whatever the service asked or the attempt got:
// the floor grows with the attempts counted.
TEST(RetryPolicy, EveryWaitIsAtLeastAFloorThatDoubles) {
    // The floor is 100 ms doubled for each further retry and capped at 6 s: the sixth gives 3200,
    // and the seventh would give 6400 but stays at 6000.
    struct Case {
        int retry;
        Millis floor;
    };
    const std::vector<Case> cases = {
        {1, Millis(100)}, {2, Millis(200)}, {4, Millis(800)}, {6, Millis(3200)}, {7, Millis(6000)}, {20, Millis(6000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retry);
        EXPECT_EQ(retry::floor_wait(c.retry), c.floor);
        EXPECT_EQ(retry::delay(c.retry, Millis(0), 0.5), c.floor);  // "Retry-After: 0"
        // 0.0 is the lowest draw and would mean no pause at all without the floor.
        EXPECT_GE(retry::delay(c.retry, std::nullopt, 0.0), c.floor);
    }
    EXPECT_EQ(retry::delay(20, Millis(3600 * 1000), 0.5), retry::MOST_RETRY_AFTER);
}

// The ceiling starts at 1 s and doubles up to a minute: the seventh retry would reach 64 s and is
// held at 60. The draw picks a point between zero and that ceiling, and the floor, a tenth of the
// ceiling in these rows, lifts the lowest draws.
TEST(RetryPolicy, TheWaitDoublesWithFullJitterUpToAMinute) {
    struct Case {
        int retry;
        Millis ceiling;
    };
    const std::vector<Case> cases = {
        {1, Millis(1000)}, {2, Millis(2000)}, {3, Millis(4000)}, {6, Millis(32000)}, {7, Millis(60000)}, {20, Millis(60000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retry);
        EXPECT_EQ(retry::delay(c.retry, std::nullopt, 0.0), retry::floor_wait(c.retry));
        // Half the ceiling is above the floor in every row, so this shows the plain product of
        // draw and ceiling.
        EXPECT_EQ(retry::delay(c.retry, std::nullopt, 0.5), c.ceiling / 2);
        EXPECT_LT(retry::delay(c.retry, std::nullopt, 0.999999), c.ceiling);
    }
    // delay() stays under its ceiling only for a draw below 1, so the source of the draws must
    // never return 1.0 itself.
    for (int i = 0; i < 100; ++i) {
        const double random = retry::jitter();
        EXPECT_GE(random, 0.0);
        EXPECT_LT(random, 1.0);
    }
}

TEST(RetryPolicy, TheLineAndTheLastFailureTellTheAttempts) {
    EXPECT_EQ(retry::notice_text(2, 5, Millis(3200), "connection reset by peer"),
              "retry 2/5 in 3 s: connection reset by peer");
    // Waits are shown to the nearest second with halves going up: 3200 ms reads as 3 s, 3500 as 4
    // s and 100 as 0 s.
    EXPECT_EQ(retry::notice_text(2, 5, Millis(3500), "HTTP 503"), "retry 2/5 in 4 s: HTTP 503");
    EXPECT_EQ(retry::notice_text(1, 5, Millis(100), "HTTP 503"), "retry 1/5 in 0 s: HTTP 503");  // the floor
    EXPECT_EQ(retry::notice_text(1, 1, Millis(0), "HTTP 503"), "retry 1/1 in 0 s: HTTP 503");
    try {
        // The count is added to the message while the exception keeps its type and stage, so a
        // handler can still sort the failure as before. Had the type changed, the catch below
        // would miss it and the test would fail.
        std::rethrow_exception(retry::after_attempts(
            std::make_exception_ptr(tarvik::TransportError("GET /x failed: reset", Stage::Sent, "reset")), 6));
    } catch (const tarvik::TransportError& e) {
        EXPECT_STREQ(e.what(), "GET /x failed: reset (尝试 6 次 / after 6 attempts)");
        EXPECT_EQ(e.stage(), Stage::Sent);
    }
    try {
        std::rethrow_exception(retry::after_attempts(std::make_exception_ptr(tarvik::HttpStatusError(503, "HTTP 503")), 2));
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_STREQ(e.what(), "HTTP 503 (尝试 2 次 / after 2 attempts)");
        // The status must survive the rewording too, as callers read the number and not the text.
        EXPECT_EQ(e.status(), 503);
    }
}

}  // namespace
