// The one rule for reading the answer to a content request, as tables: what
// each answer's headers mean for a whole-file request, a resume and a
// segment, and what a body they leave undecided turns out to be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/download/ranged_answer.hpp"

using tarvik::ranged_answer::Asked;
using tarvik::ranged_answer::Candidates;
using tarvik::ranged_answer::judge;
using tarvik::ranged_answer::Kind;
using tarvik::ranged_answer::Reading;
using tarvik::ranged_answer::UndecidedBody;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Checks how the answer to a content request is read, first from its headers and then from its
// body, with no network involved. answer() builds a response, outcome_of() runs judge() on it and
// flattens the verdict or the exception into one Outcome, and a table compares that with what was
// asked. Where the headers leave an answer Undecided, UndecidedBody takes over: pieces go in
// through add() until it returns false or the body ends, and finish() then gives the Reading. A
// second table feeds it against a partial file on disk, and the last test pins the wording of a
// refusal.
tarvik::http::Response answer(long status, const std::string& content_range = "", const std::string& length = "") {
    tarvik::http::Response response;
    response.status = status;
    response.url = "http://127.0.0.1/content";
    // An empty argument leaves the header out altogether instead of sending it blank, which the
    // rows without a range or a length rely on. A length of zero is passed as "0", which does add
    // the header.
    if (!content_range.empty()) response.headers.emplace_back("Content-Range", content_range);
    if (!length.empty()) response.headers.emplace_back("Content-Length", length);
    return response;
}

// The first five mirror the kinds a verdict can have; the last two stand for exceptions, so a row
// can name a throw as plainly as a verdict. Refused is a TransportError, StatusFailure an
// HttpStatusError.
enum class Outcome { Whole, Range, Rest, Undecided, Complete, Refused, StatusFailure };

// ends_at is written only once judge() has returned, so after a throw it keeps what the caller put
// there; null means the caller does not want it. An exception of another type is not caught here
// and fails the calling test.
Outcome outcome_of(const tarvik::http::Response& response, const Asked& asked, std::optional<int64_t>* ends_at) {
    try {
        const auto verdict = judge(response, "GET /content", asked, {});
        if (ends_at != nullptr) *ends_at = verdict.ends_at;
        switch (verdict.kind) {
            case Kind::Whole: return Outcome::Whole;
            case Kind::Range: return Outcome::Range;
            case Kind::Rest: return Outcome::Rest;
            case Kind::Undecided: return Outcome::Undecided;
            case Kind::Complete: return Outcome::Complete;
        }
    } catch (const tarvik::HttpStatusError&) {
        // Kept apart from the refusal below because the rows tell them apart: to the later segment
        // a 416 is a status failure, while a 200 is a refusal.
        return Outcome::StatusFailure;
    } catch (const tarvik::TransportError&) {
        return Outcome::Refused;
    }
    // Reached only if the verdict's kind is none of the five above.
    return Outcome::Refused;
}

// With 100 bytes held and 1000 listed, the length of a 200 settles what it is: 1000 is the whole
// file, 900 is the rest because 100 + 900 = 1000, 99 is refused, and 500 fits neither and stays
// Undecided.
TEST(RangedAnswer, EachAnswerMeansOneThingForWhatWasAsked) {
    // The leading pair is the first byte wanted and the end, one past the last byte, with no end
    // meaning up to the file's end. The last value is the listed size, if there is one.
    const Asked whole{0, std::nullopt, false, true, 1000};
    const Asked resume{100, std::nullopt, true, true, 1000};
    const Asked resume_unsized{100, std::nullopt, true, true, std::nullopt};
    // With nothing held yet, the whole file and the rest of it are the same bytes, so a 200 is
    // Whole at once, even with 7 bytes against 1000 listed.
    const Asked resume_empty{0, std::nullopt, true, true, 1000};
    // The end is exclusive while Content-Range names the last byte: "bytes 100-399" ends at 400,
    // and without that header a length of 300 gives the same end.
    const Asked first_segment{100, 400, true, true, 1000};
    // The fourth value is false here, and a 200 of 1000 bytes that is Whole for the first segment
    // is refused. A total of 1001 is refused as well, but an unknown total, "*", passes.
    const Asked later_segment{400, 700, true, false, 1000};
    struct Case {
        const char* name;
        tarvik::http::Response response;
        Asked asked;
        Outcome outcome;
        // For a Range or Rest this is an offset in the file: 5 bytes from byte 100 end at 105. For
        // an Undecided answer it is the body's own length, 500 and not 600, as where the body
        // starts is still open.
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
        {"206 */N at the partial file's end, no size listed", answer(206, "bytes */100"), resume_unsized,
         Outcome::Complete, 100},
        {"206 */N at the partial file's end, a larger size listed", answer(206, "bytes */100"), resume,
         Outcome::Refused, {}},
        {"206 */N elsewhere", answer(206, "bytes */1000"), resume, Outcome::Refused, {}},
        {"200 of the listed size to a resume is the whole file", answer(200, "", "1000"), resume, Outcome::Whole,
         1000},
        {"200 of the listed size less the partial file's is the rest", answer(200, "", "900"), resume, Outcome::Rest,
         1000},
        {"200 to an empty partial file is the whole file", answer(200, "", "7"), resume_empty, Outcome::Whole, 7},
        {"200 shorter than the partial file", answer(200, "", "99"), resume, Outcome::Refused, {}},
        {"200 of another length waits for its first bytes", answer(200, "", "500"), resume, Outcome::Undecided, 500},
        {"200 without a length waits for its length", answer(200), resume, Outcome::Undecided, std::nullopt},
        {"200 with a length, no size listed, waits for its first bytes", answer(200, "", "900"), resume_unsized,
         Outcome::Undecided, 900},
        {"empty 200, no size listed: nothing past the partial file", answer(200, "", "0"), resume_unsized,
         Outcome::Complete, 100},
        {"empty 200, a larger size listed", answer(200, "", "0"), resume, Outcome::Refused, {}},
        {"206 without Content-Range, the rest of the listed size", answer(206, "", "900"), resume, Outcome::Range,
         1000},
        {"206 without Content-Range, another length", answer(206, "", "899"), resume, Outcome::Refused, {}},
        {"206 without Content-Range, no size listed", answer(206, "", "5"), resume_unsized, Outcome::Range, 105},
        {"206 without Content-Range or length, no size listed", answer(206), resume_unsized, Outcome::Range,
         std::nullopt},
        {"206 without Content-Range or length, the size listed, waits for its length", answer(206), resume,
         Outcome::Undecided, std::nullopt},
        {"206 without Content-Range to a whole-file request", answer(206, "", "1000"), whole, Outcome::Range, 1000},
        {"202 to a resume", answer(202), resume, Outcome::Refused, {}},
        {"203 to a resume", answer(203, "", "5"), resume, Outcome::Refused, {}},
        {"204 to a resume", answer(204), resume, Outcome::Refused, {}},
        {"416 */N at the partial file's end, no size listed", answer(416, "bytes */100"), resume_unsized,
         Outcome::Complete, 100},
        {"416 */N at the partial file's end, a larger size listed", answer(416, "bytes */100"), resume,
         Outcome::StatusFailure, {}},
        {"416 elsewhere", answer(416, "bytes */1000"), resume, Outcome::StatusFailure, {}},
        {"404", answer(404), resume, Outcome::StatusFailure, {}},
        {"a redirect", answer(302), whole, Outcome::StatusFailure, {}},
        {"206 with exactly the segment", answer(206, "bytes 100-399/1000"), first_segment, Outcome::Range, 400},
        {"206 with more than the segment", answer(206, "bytes 100-999/1000"), first_segment, Outcome::Refused, {}},
        {"200 to the first segment", answer(200, "", "1000"), first_segment, Outcome::Whole, 1000},
        {"200 with the rest to the first segment", answer(200, "", "900"), first_segment, Outcome::Rest, 1000},
        {"206 without Content-Range, exactly the segment", answer(206, "", "300"), first_segment, Outcome::Range, 400},
        {"206 without Content-Range, more than the segment", answer(206, "", "900"), first_segment, Outcome::Refused,
         {}},
        {"206 without Content-Range or length to a later segment", answer(206), later_segment, Outcome::Refused, {}},
        {"206 of a file of another size", answer(206, "bytes 400-699/1001"), later_segment, Outcome::Refused, {}},
        {"206 without its total", answer(206, "bytes 400-699/*"), later_segment, Outcome::Range, 700},
        {"200 to a later segment", answer(200, "", "1000"), later_segment, Outcome::Refused, {}},
        {"416 to a later segment", answer(416, "bytes */400"), later_segment, Outcome::StatusFailure, {}},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that no row sees the end left by the one before.
        std::optional<int64_t> ends_at;
        EXPECT_EQ(outcome_of(c.response, c.asked, &ends_at), c.outcome) << c.name;
        // After a throw there is no verdict and so no end to compare; the {} in those rows is only
        // a filler.
        if (c.outcome != Outcome::Refused && c.outcome != Outcome::StatusFailure) {
            EXPECT_EQ(ends_at, c.ends_at) << c.name;
        }
    }
}

// Repeatable bytes, so the expected results never vary. Seeds 1 and 2 differ at every index, by 71
// modulo 256, and the i / 509 term shifts the 256-byte cycle so that a later stretch does not
// simply repeat the start: with seed 1, byte 0 is 71 and byte 1000 is 16.
std::string pattern(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed * 71 + i / 509) & 0xFF);
    return out;
}

// A body the headers left undecided, fed in pieces of `chunk` bytes: its
// length and its first bytes against the partial file's decide.
TEST(RangedAnswer, AnUndecidedBodyIsWhatItsLengthOrItsStartShows) {
    constexpr size_t MiB = 1048576;
    const std::string file = pattern(3000, 1);
    // Longer than the 3000 bytes listed, so that fed whole it overruns the size, and cut to 3000
    // it passes for another version of the file.
    const std::string other = pattern(3500, 2);
    // Here the whole file and the rest of it both start like the partial file, so only the length
    // can tell them apart: 3000 bytes are the whole, 2000 the rest.
    const std::string zeros(3000, '\0');
    const std::string big = pattern(3 * MiB, 3);
    std::string big_altered = big;
    // One flipped bit inside the 2.5 MiB the partial file holds, but past its first 2 MiB. Fed a
    // MiB at a time, the body passes twice and is refused with the third piece, which shows that
    // the comparison runs on to the partial file's end.
    big_altered[2 * MiB + 7] = static_cast<char>(big_altered[2 * MiB + 7] ^ 1);
    struct Case {
        const char* name;
        std::string partial;  // what the partial file holds
        std::optional<int64_t> size;
        std::optional<int64_t> declared;
        // What the body may still turn out to be. With Rest alone, a body of 3000 bytes is refused
        // once it passes the 2000 that are missing, though it starts like the partial file.
        Candidates candidates;
        std::string body;
        size_t chunk;
        // The count includes the piece that was refused: against a listed 2500, pieces of 700 pass
        // at 2100 and are refused at 2800.
        std::optional<int64_t> refused_at;  // bytes in when add() gave up; none: it never did
        Reading reading;                    // when it never gave up
    };
    const auto head = [](const std::string& bytes, size_t n) { return bytes.substr(0, n); };
    const auto W = Candidates::WholeOrRest;
    const std::vector<Case> cases = {
        {"no length: the listed size is the whole file", head(file, 1000), 3000, {}, W, file, 700, {}, Reading::Whole},
        {"no length: the listed size less the partial file's is the rest", head(file, 1000), 3000, {}, W,
         file.substr(1000), 700, {}, Reading::Rest},
        {"no length: another version of the listed size is the whole file", head(file, 1000), 3000, {}, W,
         head(other, 3000), 700, {}, Reading::Whole},
        {"no length: the rest of a file of repeating bytes, though it starts like the partial file",
         head(zeros, 1000), 3000, {}, W, zeros.substr(1000), 700, {}, Reading::Rest},
        {"no length: the whole of a file of repeating bytes", head(zeros, 1000), 3000, {}, W, zeros, 700, {},
         Reading::Whole},
        {"no length: neither, once it has ended", head(file, 1000), 3000, {}, W, head(other, 1500), 700, {},
         Reading::Neither},
        {"no length: longer than the listed size and unlike the partial file, refused as it comes",
         head(file, 1000), 3000, {}, W, other, 700, 3500, Reading::Neither},
        {"no length: longer than the listed size though it starts like the partial file, refused as it comes",
         head(file, 1000), 2500, {}, W, file, 700, 2800, Reading::Neither},
        {"no length: shorter than the listed size though it starts like the partial file", head(file, 1000), 3000, {},
         W, head(file, 2500), 700, {}, Reading::Neither},
        {"a length, no size listed: its start the partial file's", head(file, 1000), {}, 3000, W, file, 700, {},
         Reading::Whole},
        {"a length, no size listed: its start differs, refused at the first piece", head(file, 1000), {}, 3000, W,
         head(other, 3000), 700, 700, Reading::Neither},
        {"no length, no size listed: empty, nothing past the partial file", head(file, 1000), {}, {}, W, "", 700, {},
         Reading::Complete},
        {"no length, no size listed: the partial file's start, shorter than it", head(file, 1000), {}, {}, W,
         head(file, 500), 700, {}, Reading::Neither},
        {"a start longer than a piece, read a piece at a time", head(big, 2 * MiB + MiB / 2), {}, 3 * MiB, W, big,
         3 * MiB, {}, Reading::Whole},
        {"a start longer than a piece that differs in its third MiB", head(big, 2 * MiB + MiB / 2), {}, 3 * MiB, W,
         big_altered, MiB, 3 * MiB, Reading::Neither},
        {"206 without length: the rest", head(file, 1000), 3000, {}, Candidates::Rest, file.substr(1000), 700, {},
         Reading::Rest},
        {"206 without length: shorter than the rest", head(file, 1000), 3000, {}, Candidates::Rest,
         file.substr(1000, 1500), 700, {}, Reading::Neither},
        {"206 without length: the whole file is more than the rest", head(file, 1000), 3000, {}, Candidates::Rest,
         file, 700, 2100, Reading::Neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto partial = dir.path() / "a.bin.part";
        // The partial file's bytes reach UndecidedBody only through this path, as asked carries no
        // more than their count, so the file has to be there before the body is fed.
        write_file(partial, c.partial);
        const Asked asked{static_cast<int64_t>(c.partial.size()), std::nullopt, true, true, c.size};
        // The status is 200 in every row, including those named for a 206; what sets those apart
        // here is their candidates.
        UndecidedBody body(200, c.declared, c.candidates, asked, partial);
        std::optional<int64_t> refused_at;
        // An empty body never enters the loop, so finish() alone must find it Complete. The last
        // piece may be short: 3000 bytes go in as four of 700 and one of 200.
        for (size_t at = 0; at < c.body.size() && !refused_at; at += c.chunk) {
            const std::string piece = c.body.substr(at, c.chunk);
            if (!body.add(piece.data(), piece.size())) refused_at = body.received();
        }
        EXPECT_EQ(refused_at, c.refused_at);
        // finish() is asked only where no refusal is expected; in the other rows the reading is
        // not compared.
        if (!c.refused_at) {
            EXPECT_EQ(body.finish(), c.reading);
        }
    }
}

TEST(RangedAnswer, ARefusedUndecidedBodyIsNamedWithWhatWasSent) {
    const TempDir dir;
    const auto partial = dir.path() / "a.bin.part";
    write_file(partial, pattern(1000, 1));
    // 1500 bytes are neither the listed 10240 nor the 9240 left after the 1000 held, so only a
    // start like the partial file's could have saved this body.
    UndecidedBody body(200, 1500, Candidates::WholeOrRest, Asked{1000, std::nullopt, true, true, 10240}, partial);
    const std::string sent = pattern(1500, 2);
    // The other seed makes the very first byte differ. An ASSERT, since the text below describes a
    // refusal that must have happened first.
    ASSERT_FALSE(body.add(sent.data(), sent.size()));
    EXPECT_STREQ(body.refusal("GET http://127.0.0.1/content").what(),
                 ("GET http://127.0.0.1/content answered 200 with 1500 bytes that start unlike the partial file to a "
                  "request for bytes 1000-: neither the whole file (10240 bytes, or bytes that start with the 1000 "
                  "the partial file holds) nor the rest of it (9240 bytes); '" +
                  partial.string() + "' is kept (delete it to start the file over)")
                     .c_str());
}

}  // namespace
