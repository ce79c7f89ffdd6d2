// "tarvik --version" as the user runs it: the version line on standard
// output and status 0, only on the root, while the root help screen and the
// model-version option of detail and download stay as they are.
#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "tarvik/config/version.hpp"

using namespace testing_support;

TEST(VersionFlag, TheRootPrintsTheProgramVersionAndNothingElse) {
    TempDir home;
    for (const RunOptions& options : {RunOptions{.home = home.path()}, RunOptions{.binary = TARVIK_USER_BINARY}}) {
        const RunResult result = run_tarvik({"--version"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "tarvik " + std::string(tarvik::PACKAGE_VERSION) + "\n");
        EXPECT_EQ(result.err, "");
    }
    // Nothing is created or read for it.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ZAVR"));
}

TEST(VersionFlag, StaysOffTheHelpScreensAndOffEveryOtherLevel) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-v"}, 2},  // the root has no short form
        {{"-V"}, 2},
        {{"models", "--version"}, 2},  // a group has no version
        {{"doctor", "--version"}, 2},
        {{"models", "list", "--version"}, 2},
    };
    for (const Case& c : cases) {
        const RunResult result = run_tarvik(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.front() << ": " << result.out << result.err;
        EXPECT_EQ(result.out.find("tarvik " + std::string(tarvik::PACKAGE_VERSION)), std::string::npos);
    }
    for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"models", "--help"}}) {
        const RunResult result = run_tarvik(help);
        EXPECT_EQ(result.status, 0);
        // Only the model-version option of detail and download may be named.
        EXPECT_EQ(result.out.find("--version"), std::string::npos) << result.out;
    }
}
