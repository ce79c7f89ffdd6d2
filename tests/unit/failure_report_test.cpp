// The hint that travels on a failure: given by the code that knows the next
// step, kept when the failure passes code that knows less, and written on
// the line after the failure's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "cli/failure_report.hpp"
#include "tarvik/shared/errors.hpp"

namespace {

using tarvik::Hint;

// Each hint constant ends in a newline, so it can be compared with everything that follows the
// failure's first line, or appended to that line.
const std::string RESUME_HINT =
    "提示 / Hint: 再次运行同一命令即可从中断处继续 / run the same command again to resume where it stopped.\n";
const std::string CHANGED_HINT =
    "提示 / Hint: 再次运行同一命令将重新上传改动过的文件 / run the same command again: the changed file is "
    "uploaded from its start.\n";
const std::string DOCTOR_HINT =
    "提示 / Hint: 运行 tarvik doctor 检查本地配置 / run `tarvik doctor` to check the configuration.\n";

// What the error stream receives for `failure`.
std::string report_of(const tarvik::Error& failure) {
    std::ostringstream text;
    // std::cerr is pointed at a local buffer for one call. It must get its own buffer back before
    // `text` goes out of scope, or later writes would reach a destroyed one.
    std::streambuf* previous = std::cerr.rdbuf(text.rdbuf());
    cli::report_failure(failure);
    std::cerr.rdbuf(previous);
    return text.str();
}

// Both parts are copied out as strings, because the exception they come from ends with its
// handler.
struct Passed {
    std::string kind;
    std::string report;
};

// The failure `thrower` leaves once it has passed a rethrow_with_hint(`hint`).
Passed passed_with_hint(void (*thrower)(), Hint hint) {
    // The inner handler calls rethrow_with_hint while the exception is still being handled, so the
    // function can get at it without a parameter. The outer handler takes tarvik::Error alone: a
    // foreign exception that was not turned into a named one would escape and fail the test.
    try {
        try {
            thrower();
        } catch (...) {
            cli::rethrow_with_hint(hint);
        }
    } catch (const tarvik::Error& failure) {
        return {failure.kind(), report_of(failure)};
    }
    // Reached only if neither call threw; the empty result then fails the caller's comparisons as
    // well.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(FailureReport, AHintTravelsOnTheFailureAndTheNearestOneStays) {
    const struct {
        const char* name;
        void (*thrower)();
        std::string kind;
        std::string last_line;
    } cases[] = {
        {"a named failure takes the hint", [] { throw tarvik::TransportError("cut"); }, "TransportError",
         RESUME_HINT},
        {"a foreign failure becomes a named one, with the hint",
         [] { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_space_on_device)); },
         "FileSystemError", RESUME_HINT},
        {"the hint given where it was thrown stays",
         [] { throw tarvik::FileSystemError("changed", Hint::UploadStartsOver); }, "FileSystemError", CHANGED_HINT},
        {"a carried hint wins over the refused key's", [] { throw tarvik::HttpStatusError(401, "HTTP 401"); },
         "HttpStatusError", RESUME_HINT},
    };
    // Each row passes through the same RunAgainToResume hint, so a last line other than
    // RESUME_HINT shows that an earlier hint was kept. The 401 row shows the reverse order of
    // rank: a carried hint replaces the doctor line that a refused key would get by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Passed passed = passed_with_hint(c.thrower, Hint::RunAgainToResume);
        EXPECT_EQ(passed.kind, c.kind);
        const size_t first_end = passed.report.find('\n');
        // This has to stop the test: npos + 1 wraps to 0, and substr(0) below would compare the
        // whole report as if it were the last line.
        ASSERT_NE(first_end, std::string::npos) << passed.report;
        EXPECT_EQ(passed.report.rfind("Error: " + c.kind + ": ", 0), 0u) << passed.report;
        // The remainder is compared whole, so a second hint after the expected one fails the row
        // too.
        EXPECT_EQ(passed.report.substr(first_end + 1), c.last_line) << passed.report;
    }
}

TEST(FailureReport, WithoutAHintOnlyARefusedKeyNamesTheDoctor) {
    // 401 and 403 bring the doctor line without any hint on the failure; 500 stands for a status
    // that gets the failure's own line and nothing more.
    const struct {
        long status;
        std::string report;
    } cases[] = {
        {401, "Error: HttpStatusError: refused\n" + DOCTOR_HINT},
        {403, "Error: HttpStatusError: refused\n" + DOCTOR_HINT},
        {500, "Error: HttpStatusError: refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(report_of(tarvik::HttpStatusError(c.status, "refused")), c.report);
    }
}

}  // namespace
