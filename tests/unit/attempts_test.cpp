// The one attempt loop: sequences of failures of one request, and what each
// step gives (the wait and its announcement, or the failure to report).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/attempts.hpp"

namespace retry = tarvik::retry;
using retry::Millis;
using tarvik::http::Resend;
using Stage = tarvik::TransportError::Stage;

namespace {

// "1" and "2" give waits of exactly 1000 and 2000 ms in the table below, while "0" still gives a
// first wait of 100 ms.
std::exception_ptr busy(const char* retry_after) {
    return std::make_exception_ptr(tarvik::HttpStatusError(503, "HTTP 503", retry_after));
}
std::exception_ptr status(long code) {
    return std::make_exception_ptr(tarvik::HttpStatusError(code, "HTTP " + std::to_string(code)));
}
// Announcements quote the third argument, the cause, while the failure to report quotes the first,
// so the table shows which text went where.
std::exception_ptr cut(Stage stage) {
    return std::make_exception_ptr(tarvik::TransportError("GET /x failed: reset", stage, "connection reset by peer"));
}

std::string message_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The steps of a case go to one Attempts in order, so what a step expects depends on those before
// it. A non-empty final_message marks the end of the sequence.
struct Step {
    std::exception_ptr failure;
    // For a cut connection, zero gives a jittered wait, 1 to FRESH_COUNT - 1 an exact short wait
    // that still uses up a retry, and FRESH_COUNT starts the count over.
    int64_t further = 0;  // what keeping the attempt's bytes says
    // Expected: the exact wait, or below `wait_below` (jitter), and its
    // announcement; or, with neither, the failure to report.
    std::optional<Millis> wait;
    // An exclusive upper bound that doubles from 1000 to 2000 ms on the second retry, since jitter
    // leaves no exact value to compare.
    std::optional<Millis> wait_below;
    std::string notice;  // with a jittered wait: up to " in "
    std::string final_message;
};

TEST(Attempts, EachFailureGivesTheWaitOrTheFailureToReport) {
    struct Case {
        const char* name;
        int retries;
        Resend resend;
        std::vector<Step> steps;
    };
    // In the case that starts the count over, the first failure is retry 1/2, the second got
    // FRESH_COUNT further and is 1/2 again, the third is 2/2, and the fourth is reported "after 3
    // attempts", counted from the second. With smaller gains nothing restarts: the waits are 100
    // and 200 ms and the third failure is final.
    const std::vector<Case> cases = {
        {"no retries: the failure as it is", 0, Resend::AnyTime, {{status(503), false, {}, {}, "", "HTTP 503"}}},
        {"the service's wait, until the retries run out",
         2,
         Resend::AnyTime,
         {{busy("1"), 0, Millis(1000), {}, "retry 1/2 in 1 s: HTTP 503", ""},
          {busy("2"), 0, Millis(2000), {}, "retry 2/2 in 2 s: HTTP 503", ""},
          {busy("0"), 0, {}, {}, "", "HTTP 503 (尝试 3 次 / after 3 attempts)"}}},
        {"a refusal at once is left as it is", 3, Resend::AnyTime, {{status(404), 0, {}, {}, "", "HTTP 404"}}},
        {"a refusal after a retry says how many attempts were made",
         3,
         Resend::ByRetry,
         {{busy("0"), 0, Millis(100), {}, "retry 1/3 in 0 s: HTTP 503", ""},
          {status(404), 0, {}, {}, "", "HTTP 404 (尝试 2 次 / after 2 attempts)"}}},
        {"what reached the service of an opening is final",
         3,
         Resend::OnlyUnsent,
         {{cut(Stage::Sent), 0, {}, {}, "", "GET /x failed: reset"}}},
        {"what never went out goes again, after a doubling wait with jitter",
         3,
         Resend::OnlyUnsent,
         {{cut(Stage::NotSent), 0, {}, Millis(1000), "retry 1/3", ""},
          {cut(Stage::NotSent), 0, {}, Millis(2000), "retry 2/3", ""}}},
        {"an attempt that got a piece further starts the count over and waits only the floor",
         2,
         Resend::AnyTime,
         {{cut(Stage::Sent), 0, {}, Millis(1000), "retry 1/2", ""},
          {cut(Stage::Sent), retry::FRESH_COUNT, Millis(100), {}, "retry 1/2 in 0 s: connection reset by peer", ""},
          {cut(Stage::Sent), 0, {}, Millis(2000), "retry 2/2", ""},
          {cut(Stage::Sent), 0, {}, {}, "", "GET /x failed: reset (尝试 3 次 / after 3 attempts)"}}},
        {"attempts that each got a few bytes further wait a growing floor and count",
         2,
         Resend::AnyTime,
         {{cut(Stage::Sent), 1000, Millis(100), {}, "retry 1/2 in 0 s: connection reset by peer", ""},
          {cut(Stage::Sent), retry::FRESH_COUNT - 1, Millis(200), {}, "retry 2/2 in 0 s: connection reset by peer", ""},
          {cut(Stage::Sent), 1000, {}, {}, "", "GET /x failed: reset (尝试 3 次 / after 3 attempts)"}}},
        {"an answer that ends before its first body byte is no progress",
         1,
         Resend::AnyTime,
         {{cut(Stage::Sent), 0, {}, Millis(1000), "retry 1/1", ""},
          {cut(Stage::Sent), 0, {}, {}, "", "GET /x failed: reset (尝试 2 次 / after 2 attempts)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> notices;
        // A new Attempts for each case, as it carries the count between failures. It appends to
        // `notices` by reference, so that vector is declared first and outlives it.
        retry::Attempts attempts(c.retries, c.resend, [&notices](const std::string& notice) { notices.push_back(notice); });
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            // A copy, because failed() may replace the pointer with a failure whose message has
            // the attempt count added; the step's own stays for the comparison below.
            std::exception_ptr failure = step.failure;
            int kept = 0;
            const std::optional<Millis> wait = attempts.failed(failure, [&] {
                ++kept;
                return step.further;
            });
            if (!step.final_message.empty()) {
                EXPECT_FALSE(wait);
                EXPECT_EQ(message_of(failure), step.final_message);
                EXPECT_EQ(notices.size(), i);  // nothing announced
                continue;
            }
            // Stops the test here, since reading an empty wait below would be undefined.
            ASSERT_TRUE(wait);
            EXPECT_EQ(kept, 1);  // what came is kept before the next attempt
            if (step.wait) {
                EXPECT_EQ(*wait, *step.wait);
            }
            if (step.wait_below) {
                EXPECT_LT(*wait, *step.wait_below);
            }
            ASSERT_EQ(notices.size(), i + 1);
            // rfind from position 0 matches only at the start, so a jittered step can leave out
            // the seconds, which vary.
            EXPECT_EQ(notices.back().rfind(step.notice, 0), 0u) << notices.back();
            EXPECT_EQ(failure, step.failure);  // not yet the one to report
        }
    }
}

// Retries are left, yet an IntegrityError ends it at once: the callback is never called, and the
// message gets no count, as this was the first attempt.
TEST(Attempts, AFailureNotWorthAnotherKeepsNothing) {
    // A download then drops its last short piece instead of keeping it.
    retry::Attempts attempts(3, Resend::AnyTime);
    std::exception_ptr failure = std::make_exception_ptr(tarvik::IntegrityError("other bytes"));
    bool kept = false;
    EXPECT_FALSE(attempts.failed(failure, [&] {
        kept = true;
        return retry::FRESH_COUNT;
    }));
    EXPECT_FALSE(kept);
    EXPECT_EQ(message_of(failure), "other bytes");
}

TEST(Attempts, UntilDoneReturnsWhatTheLastAttemptGaveOrThrowsTheFailureToReport) {
    int calls = 0;
    retry::Attempts patient(2, Resend::AnyTime);
    EXPECT_EQ(retry::until_done(patient,
                                [&] {
                                    // Calls 1 and 2 throw and call 3 returns 42, just what two
                                    // retries allow.
                                    if (++calls < 3) std::rethrow_exception(busy("0"));
                                    return 42;
                                }),
              42);
    EXPECT_EQ(calls, 3);

    calls = 0;
    retry::Attempts short_of_retries(1, Resend::AnyTime);
    try {
        // The return type is spelled out because a body that only throws would be deduced as void.
        retry::until_done(short_of_retries, [&]() -> int {
            ++calls;
            std::rethrow_exception(busy("0"));
        });
        FAIL() << "no failure";
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_STREQ(e.what(), "HTTP 503 (尝试 2 次 / after 2 attempts)");
        // The count is added to the message without losing the type or the status, so a caller can
        // still catch HttpStatusError and read 503.
        EXPECT_EQ(e.status(), 503);
    }
    EXPECT_EQ(calls, 2);
}

}  // namespace
