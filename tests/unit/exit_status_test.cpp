// How a run's end becomes its exit status and what it leaves on the error
// stream: one mapping for every way a command ends, the parser's usage
// errors and output that did not arrive.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/exit_status.hpp"
#include "cli/exits.hpp"
#include "tarvik/shared/errors.hpp"

namespace {

// What the error stream received while it lived.
class CapturedErrors {
public:
    // `text_` is declared before `previous_`, so its buffer already exists when this initializer
    // puts it into std::cerr. rdbuf() returns the buffer it replaces, which is kept for the
    // destructor; with the two members swapped, a stream not yet constructed would be used.
    CapturedErrors() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
    // The body runs before the members are destroyed, so std::cerr has its own buffer back by the
    // time the one in `text_` goes.
    ~CapturedErrors() { std::cerr.rdbuf(previous_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

TEST(ExitStatus, EveryWayACommandEndsHasItsStatusAndReport) {
    CLI::App app("test", "tarvik");
    struct Case {
        const char* name;
        cli::Action action;
        int status;
        std::string err;  // empty: nothing; otherwise the start of what is written
    };
    // A signal ends as 128 plus its number: SIGINT is 2, giving 130, and SIGTERM is 15, giving
    // 143. An ExitRequest keeps its own code and adds no report. Rows for foreign exceptions stop
    // after the kind, because the rest is the standard library's wording.
    const Case cases[] = {
        {"returned", [] {}, 0, ""},
        {"a named failure", [] { throw tarvik::ZentrelApiError("refused"); }, 1, "Error: ZentrelApiError: refused\n"},
        {"a foreign failure", [] { throw std::bad_alloc(); }, 1, "Error: InternalError: "},
        {"a file-system failure",
         [] { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied)); }, 1,
         "Error: FileSystemError: "},
        {"Ctrl-C", [] { throw tarvik::Interrupted(SIGINT, "stopped"); }, 130, "Error: Interrupted: stopped\n"},
        {"SIGTERM", [] { throw tarvik::Interrupted(SIGTERM, "stopped"); }, 143, "Error: Interrupted: stopped\n"},
        {"the command said why", [] { throw cli::ExitRequest(1); }, 1, ""},
        {"another code", [] { throw cli::ExitRequest(3); }, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CapturedErrors errors;
        EXPECT_EQ(cli::run_command(&app, c.action), c.status);
        // Silence needs an exact comparison: rfind("", 0) is 0 for whatever text there is, so the
        // prefix test below would pass even if something had been written.
        if (c.err.empty()) {
            EXPECT_EQ(errors.text(), "");
        } else {
            // With 0 as the last position to try, rfind matches at the very start or nowhere,
            // which makes it a prefix test.
            EXPECT_EQ(errors.text().rfind(c.err, 0), 0u) << errors.text();
        }
    }
}

TEST(ExitStatus, AUsageErrorWhileRunningReadsAsAnInvalidValueOfTheCommand) {
    CLI::App app("test", "tarvik");
    const CapturedErrors errors;
    EXPECT_EQ(cli::run_command(&app, [] { throw cli::UsageError("没有匹配的文件"); }), 2);
    // The text is searched for rather than compared whole, since the usage line written ahead of
    // it is not pinned here.
    EXPECT_NE(errors.text().find("Try 'tarvik -h' for help.\n\nError: Invalid value: 没有匹配的文件\n"),
              std::string::npos)
        << errors.text();
}

TEST(ExitStatus, OutputThatDidNotArriveFailsOnlyARunThatHadSucceeded) {
    // Status 0 with unwritten output becomes 1, while 2 and 130 stay as they are, so the earlier
    // cause is not hidden.
    const struct {
        int status;
        bool unwritten;
        int final_status;
    } cases[] = {{0, false, 0}, {0, true, 1}, {2, true, 2}, {130, true, 130}, {3, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const CapturedErrors errors;
        const std::optional<std::string> reason =
            c.unwritten ? std::optional<std::string>("No space left on device") : std::nullopt;
        EXPECT_EQ(cli::checked_output_status(c.status, reason), c.final_status);
        // The report depends on the output alone: it is expected for 2 and 130 too, where the
        // status does not change.
        EXPECT_EQ(errors.text(), c.unwritten ? "Error: OutputError: 无法写入标准输出 / cannot write to standard "
                                               "output: No space left on device\n"
                                             : "");
    }
}

TEST(ExitStatus, AParsersUsageErrorEndsWithTheUsageStatus) {
    CLI::App app("test", "tarvik");
    const CapturedErrors errors;
    EXPECT_EQ(cli::usage_error_status(&app, "there is no command 'x' in 'tarvik'"), 2);
    EXPECT_NE(errors.text().find("\n\nError: there is no command 'x' in 'tarvik'\n"), std::string::npos)
        << errors.text();
}

}  // namespace
