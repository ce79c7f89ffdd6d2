// The one rule for reading the answer to a content request, as a table:
// what each answer means for a whole-file request, a resume and a segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/shared/errors.hpp"
#include "tarvik/download/ranged_answer.hpp"

using tarvik::ranged_answer::Asked;
using tarvik::ranged_answer::judge;
using tarvik::ranged_answer::Kind;

namespace {

tarvik::http::Response answer(long status, const std::string& content_range = "", const std::string& length = "") {
    tarvik::http::Response response;
    response.status = status;
    response.url = "http://127.0.0.1/content";
    if (!content_range.empty()) response.headers.emplace_back("Content-Range", content_range);
    if (!length.empty()) response.headers.emplace_back("Content-Length", length);
    return response;
}

enum class Outcome { Whole, Range, Complete, Refused, StatusFailure };

Outcome outcome_of(const tarvik::http::Response& response, const Asked& asked, std::optional<int64_t>* ends_at) {
    try {
        const auto verdict = judge(response, "GET /content", asked, {});
        if (ends_at != nullptr) *ends_at = verdict.ends_at;
        switch (verdict.kind) {
            case Kind::Whole: return Outcome::Whole;
            case Kind::Range: return Outcome::Range;
            case Kind::Complete: return Outcome::Complete;
        }
    } catch (const tarvik::HttpStatusError&) {
        return Outcome::StatusFailure;
    } catch (const tarvik::TransportError&) {
        return Outcome::Refused;
    }
    return Outcome::Refused;
}

TEST(RangedAnswer, EachAnswerMeansOneThingForWhatWasAsked) {
    const Asked whole{0, std::nullopt, false, true, 1000};
    const Asked resume{100, std::nullopt, true, true, 1000};
    const Asked first_segment{100, 400, true, true, 1000};
    const Asked later_segment{400, 700, true, false, 1000};
    struct Case {
        const char* name;
        tarvik::http::Response response;
        Asked asked;
        Outcome outcome;
        std::optional<int64_t> ends_at;
    };
    const std::vector<Case> cases = {
        {"200 to a whole-file request", answer(200, "", "1000"), whole, Outcome::Whole, 1000},
        {"204 to a whole-file request passes", answer(204), whole, Outcome::Whole, std::nullopt},
        {"206 from 0 to a whole-file request", answer(206, "bytes 0-999/1000"), whole, Outcome::Range, 1000},
        {"206 from elsewhere to a whole-file request", answer(206, "bytes 5-999/1000"), whole, Outcome::Refused, {}},
        {"206 from the partial file's end", answer(206, "bytes 100-999/1000"), resume, Outcome::Range, 1000},
        {"206 from another byte", answer(206, "bytes 99-999/1000"), resume, Outcome::Refused, {}},
        {"206 without a readable range", answer(206, "lines 1-2/3"), resume, Outcome::Refused, {}},
        {"206 */N at the partial file's end", answer(206, "bytes */100"), resume, Outcome::Complete, 100},
        {"206 */N elsewhere", answer(206, "bytes */1000"), resume, Outcome::Refused, {}},
        {"200 to a resume restarts the file", answer(200, "", "1000"), resume, Outcome::Whole, 1000},
        {"202 to a resume", answer(202), resume, Outcome::Refused, {}},
        {"203 to a resume", answer(203, "", "5"), resume, Outcome::Refused, {}},
        {"204 to a resume", answer(204), resume, Outcome::Refused, {}},
        {"416 */N at the partial file's end", answer(416, "bytes */100"), resume, Outcome::Complete, 100},
        {"416 elsewhere", answer(416, "bytes */1000"), resume, Outcome::StatusFailure, {}},
        {"404", answer(404), resume, Outcome::StatusFailure, {}},
        {"a redirect", answer(302), whole, Outcome::StatusFailure, {}},
        {"206 with exactly the segment", answer(206, "bytes 100-399/1000"), first_segment, Outcome::Range, 400},
        {"206 with more than the segment", answer(206, "bytes 100-999/1000"), first_segment, Outcome::Refused, {}},
        {"200 to the first segment", answer(200, "", "1000"), first_segment, Outcome::Whole, 1000},
        {"206 of a file of another size", answer(206, "bytes 400-699/1001"), later_segment, Outcome::Refused, {}},
        {"206 without its total", answer(206, "bytes 400-699/*"), later_segment, Outcome::Range, 700},
        {"200 to a later segment", answer(200, "", "1000"), later_segment, Outcome::Refused, {}},
        {"416 to a later segment", answer(416, "bytes */400"), later_segment, Outcome::StatusFailure, {}},
    };
    for (const Case& c : cases) {
        std::optional<int64_t> ends_at;
        EXPECT_EQ(outcome_of(c.response, c.asked, &ends_at), c.outcome) << c.name;
        if (c.outcome != Outcome::Refused && c.outcome != Outcome::StatusFailure) {
            EXPECT_EQ(ends_at, c.ends_at) << c.name;
        }
    }
}

}  // namespace
