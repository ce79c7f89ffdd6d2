// The program prints no version of its own: "--version" at the root is an
// unknown option like any other (status 2, nothing on standard output), and
// no command, help screen or usage error shows the package's version text.
// The model-version option "-v"/"--version" of detail and download is
// another thing and stays.
#include <gtest/gtest.h>

#include "support/help_screens.hpp"
#include "support/run_binary.hpp"
#include "support/test_server.hpp"
#include "support/text_checks.hpp"
#include "tarvik/config/version.hpp"

using namespace testing_support;

namespace {

const std::string VERSION_TEXT(tarvik::PACKAGE_VERSION);

// What the parser says about an option the root does not define, with the
// option's name in it.
std::string unknown_root_option_error(const std::string& name) {
    const RunResult probe = run_tarvik({"--no-such-option"});
    std::string text = probe.err;
    const std::string placeholder = "--no-such-option";
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + name.size())) {
        text.replace(at, placeholder.size(), name);
    }
    return text;
}

}  // namespace

TEST(ProgramVersion, TheRootsVersionOptionsAreUnknownOptions) {
    TempDir home;
    const struct {
        std::vector<std::string> args;
        std::string unknown;  // the option the error names
    } cases[] = {
        {{"--version"}, "--version"},
        {{"-V"}, "-V"},
        {{"-v"}, "-v"},
        {{"--version", "models", "list"}, "--version"},
        {{"--version", "doctor"}, "--version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        for (const RunOptions& options :
             {RunOptions{.home = home.path()}, RunOptions{.home = home.path(), .binary = TARVIK_USER_BINARY}}) {
            const RunResult result = run_tarvik(c.args, options);
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, unknown_root_option_error(c.unknown));
            EXPECT_FALSE(contains(result.err, VERSION_TEXT)) << result.err;
        }
    }
    // Nothing is created or read for it.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ZAVR"));
}

TEST(ProgramVersion, NoLevelBelowTheRootTakesItEither) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"models", "--version"}, {"doctor", "--version"}, {"models", "list", "--version"}, {"config", "-V"}}) {
        const RunResult result = run_tarvik(args);
        EXPECT_EQ(result.status, 2) << joined(args) << ": " << result.err;
        EXPECT_EQ(result.out, "") << joined(args);
        EXPECT_FALSE(contains(result.err, VERSION_TEXT)) << joined(args);
    }
}

// Every help screen and every command's output, successes and refusals
// alike, leave the version text out.
TEST(ProgramVersion, NoHelpScreenOrCommandShowsTheVersionText) {
    for (const HelpScreen& screen : walk_help_screens()) {
        EXPECT_FALSE(contains(screen.text, VERSION_TEXT)) << joined(screen.path) << "\n" << screen.text;
        EXPECT_FALSE(contains(screen.text, "Show the version")) << joined(screen.path);
    }
    PortLock lock(LOCAL_PORT);
    TestServer server(LOCAL_PORT);
    server.on_json("GET", api_path("/models"), R"({"code":0,"data":[{"modelName":"m"}]})");
    server.on_json("GET", api_path("/models/m"), R"({"code":0,"data":{"modelName":"m","files":[]}})");
    server.on_json("DELETE", api_path("/models/m"), R"({"code":1,"message":"no"})");
    server.on_json("DELETE", api_path("/models/m/files"), R"({"code":0})");
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"doctor", "--debug", "local"},
             {"models", "list", "--debug", "local"},
             {"models", "detail", "m", "--debug", "local"},
             {"models", "delete-path", "m", "p", "--debug", "local"},
             {"models", "delete", "m", "--debug", "local"},
             {"models", "list", "--search"},
         }) {
        const RunResult result = run_tarvik(args, {.home = home.path()});
        EXPECT_FALSE(contains(result.out, VERSION_TEXT)) << joined(args) << "\n" << result.out;
        EXPECT_FALSE(contains(result.err, VERSION_TEXT)) << joined(args) << "\n" << result.err;
    }
}
