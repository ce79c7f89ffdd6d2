// How the command line is read: values stay values wherever they stand, and
// usage errors say what is wrong in the order it was typed.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/text_checks.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Every name of a group or command in the tree, hidden ones included.
const std::vector<std::string> COMMAND_NAMES = {"doctor", "models", "config",      "check",  "show",  "list",
                                                "detail", "upload", "download", "delete-path", "delete"};

const std::string LIST_PATH = api_path("/models/m/files");
const std::string CONTENT_PATH = api_path("/models/m/files/content");

/// A local service with one model "m" whose every path is one 3-byte file.
class CommandLine : public ::testing::Test {
protected:
    CommandLine() : lock_(LOCAL_PORT), server_(LOCAL_PORT) {
        write_server_conf(home_.path(), TEST_SERVER_CONF);
        server_.on("GET", LIST_PATH, [](const httplib::Request& req, httplib::Response& res) {
            const std::string path = req.get_param_value("path");
            res.set_content(R"({"code":0,"data":[{"filePath":")" + path + R"(","fileSize":3}]})", "application/json");
        });
        server_.on("GET", CONTENT_PATH, [](const httplib::Request&, httplib::Response& res) {
            res.set_content("abc", "application/octet-stream");
        });
    }

    RunResult run(const std::vector<std::string>& args) {
        return run_tarvik(args, RunOptions{.home = home_.path(), .cwd = work_.path()});
    }

    PortLock lock_;
    TestServer server_;
    TempDir home_;
    TempDir work_;
};

}  // namespace

// A command name typed as the optional REMOTE_PATH is that path, with the
// options before it, after it or on both sides still applied.
TEST_F(CommandLine, CommandNameAsOptionalPositionalIsAValue) {
    for (const std::string& name : COMMAND_NAMES) {
        const std::vector<std::vector<std::string>> lines = {
            {"models", "download", "m", name, "-o", "out", "-v", "v1", "--debug", "local"},
            {"models", "download", "--debug", "local", "-o", "out", "-v", "v1", "m", name},
            {"models", "download", "-o", "out", "m", name, "-v", "v1", "--debug", "local"},
            {"models", "download", "m", name, "--debug", "local", "-o", "out", "-v", "v1"},
        };
        for (const auto& args : lines) {
            fs::remove_all(work_ / "out");
            fs::create_directory(work_ / "out");
            server_.clear_requests();
            const RunResult result = run(args);
            const std::string where = joined(args);
            ASSERT_EQ(result.status, 0) << where << "\n" << result.err;
            // --debug was applied: traced, and sent to the local service.
            EXPECT_EQ(result.out.rfind("[debug] GET " + LOCAL_URL + LIST_PATH + "\n", 0), 0u)
                << where << "\n" << result.out;
            const auto requests = server_.requests();
            ASSERT_FALSE(requests.empty()) << where;
            EXPECT_EQ(requests[0].path, LIST_PATH) << where;
            EXPECT_EQ(requests[0].raw_query(), "modelVersion=v1&path=" + name) << where;
            // -o was applied: the one file lands in the output directory.
            EXPECT_EQ(read_file(work_ / "out" / name), "abc") << where;
        }
    }
}

// The same holds for every command with a required positional: the name is
// the value, and no other command runs.
TEST_F(CommandLine, CommandNameAsRequiredPositionalIsAValue) {
    server_.on_json("DELETE", api_path("/models/.*"), R"({"code":0})");
    for (const std::string& name : COMMAND_NAMES) {
        const std::vector<std::string> delete_path = {"models", "delete-path", "m", name, "--debug", "local"};
        server_.clear_requests();
        RunResult result = run(delete_path);
        EXPECT_EQ(result.status, 0) << joined(delete_path) << "\n" << result.err;
        ASSERT_EQ(server_.requests().size(), 1u) << joined(delete_path);
        EXPECT_EQ(server_.requests()[0].raw_query(), "path=" + name);

        const std::vector<std::string> delete_model = {"models", "delete", "--debug", "local", name};
        server_.clear_requests();
        result = run(delete_model);
        EXPECT_EQ(result.status, 0) << joined(delete_model) << "\n" << result.err;
        ASSERT_EQ(server_.requests().size(), 1u) << joined(delete_model);
        EXPECT_EQ(server_.requests()[0].path, api_path("/models/") + name);
    }
}

// A command name after a command that takes no more values is an extra
// argument (status 2), never a second command.
TEST_F(CommandLine, CommandNameAfterAFullCommandIsAnExtraArgument) {
    for (const std::string& name : COMMAND_NAMES) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"doctor", name, "--debug", "local"},
              std::vector<std::string>{"models", "list", name, "--debug", "local"},
              std::vector<std::string>{"models", "download", "m", "p", name, "--debug", "local"}}) {
            const RunResult result = run(args);
            EXPECT_EQ(result.status, 2) << joined(args) << "\n" << result.out;
            EXPECT_TRUE(result.out.empty()) << joined(args);
            EXPECT_TRUE(contains(result.err, name)) << joined(args) << "\n" << result.err;
        }
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Usage errors name what is wrong, in the order typed, with the near miss;
// the status stays 2 and nothing is sent.
TEST_F(CommandLine, UsageErrorsNameWhatIsWrongAndSuggestTheNearMiss) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"models", "list", "--serch", "qwen"},
         "Error: '--serch' is not an option of 'tarvik models list'; did you mean '--search'? (not used either: 'qwen')"},
        {{"models", "list", "--serch=qwen"},
         "Error: '--serch' is not an option of 'tarvik models list'; did you mean '--search'?"},
        {{"models", "uplod", "demo", "x"},
         "Error: there is no command 'uplod' in 'tarvik models'; did you mean 'upload'? (not used either: 'demo' 'x')"},
        {{"models", "detail", "m", "--verison", "v1"},
         "Error: '--verison' is not an option of 'tarvik models detail'; did you mean '--version'? (not used either: "
         "'v1')"},
        {{"modles", "list"}, "Error: there is no command 'modles' in 'tarvik'; did you mean 'models'? (not used either: 'list')"},
        {{"nonsense"}, "Error: there is no command 'nonsense' in 'tarvik'"},
        {{"models", "delete", "a", "b", "c"},
         "Error: 'b' is one argument too many for 'tarvik models delete' (not used either: 'c')"},
        {{"models", "--debug", "local", "list"},
         "Error: '--debug' is an option of 'tarvik models list' and goes after 'list' (not used either: 'local')"},
        {{"-v", "models", "list"}, "Error: '-v' is not an option of 'tarvik'"},
        // The program has no version option of its own.
        {{"--version"}, "Error: '--version' is not an option of 'tarvik'"},
        {{"-V", "models", "list"}, "Error: '-V' is not an option of 'tarvik'"},
        // Hidden names are never suggested.
        {{"doctor", "--debu", "local"}, "Error: '--debu' is not an option of 'tarvik doctor' (not used either: 'local')"},
    };
    for (const auto& c : cases) {
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 2) << joined(c.args);
        EXPECT_TRUE(result.out.empty()) << joined(c.args);
        const size_t last = result.err.rfind("Error: ");
        ASSERT_NE(last, std::string::npos) << result.err;
        EXPECT_EQ(result.err.substr(last), c.error + "\n") << joined(c.args);
    }
    EXPECT_TRUE(server_.requests().empty());
}
