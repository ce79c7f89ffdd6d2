// models list, delete-path and delete against a local server, and how
// failures become exit statuses.
#include <gtest/gtest.h>

#include <mutex>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;

namespace {

// Runs the list and delete commands of the built binary against servers in the test process and
// compares the output, the exit status and the requests that arrived. The ServiceCommands tests
// set routes on the fixture's local server, call run and then read server.requests(). The
// CommandFrame tests call run_tarvik directly, because they need another port, a missing or
// incomplete configuration, or no server at all. Failures of the service, the transport or the
// configuration are all expected to end with status 1 and a message on stderr.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Full URL prefix expected in trace lines. Routes and recorded targets hold no host, so they are
// built with api_path instead.
const std::string BASE = LOCAL_URL + API_BASE;

// Holds the local port and a server on it, plus a home directory with a valid configuration. Each
// test gets its own instance, so routes and recorded requests do not carry over.
class ServiceCommands : public ::testing::Test {
protected:
    ServiceCommands() : lock(LOCAL_PORT), server(LOCAL_PORT) { write_server_conf(home.path(), TEST_SERVER_CONF); }

    RunResult run(std::vector<std::string> args) {
        // Unlike a direct run_tarvik call, this also checks both streams for the key, and it
        // returns the result even if that check fails.
        auto result = run_tarvik(args, {.home = home.path()});
        // The key never appears in anything the program writes.
        EXPECT_FALSE(contains(result.out, TEST_API_KEY));
        EXPECT_FALSE(contains(result.err, TEST_API_KEY));
        return result;
    }

    // Must stay before server: the port is then locked before the server starts and released after
    // it has stopped.
    PortLock lock;
    TestServer server;
    TempDir home;
};

}  // namespace

TEST_F(ServiceCommands, ListPrintsOneRowPerModelInServiceOrder) {
    // The rows mix the cases a cell can meet: text, a missing member, an unknown member, null, a
    // number, a boolean, and text with markup and an escape character.
    server.on_json("GET", api_path("/models"), R"({"code":0,"data":[
        {"modelName":"zeta","taskType":"asr","aiFramework":"PyTorch","createdBy":"李雷","license":"MIT"},
        {"modelName":"alpha","taskType":"tts","aiFramework":"JAX","license":"Apache-2.0","extra":1},
        {"modelName":"[red]x[/red]\u001b[2J","taskType":7,"aiFramework":null,"createdBy":true}]})");
    const auto result = run({"models", "list", "--debug", "local"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string& out = result.out;
    for (const char* heading : {"模型名称", "任务类型", "AI框架", "创建人", "License"}) {
        EXPECT_TRUE(contains(out, heading)) << heading;
    }
    // The service sent zeta first, so an alphabetical sort would fail here.
    EXPECT_LT(out.find("zeta"), out.find("alpha"));
    // Pins the column widths and the empty cell for the missing createdBy. The name column is 19
    // wide because the third name takes that many characters once its escape is written as \x1b;
    // the task column is 8 wide because its heading has four double-width characters.
    EXPECT_TRUE(contains(out, "│ alpha               │ tts      │ JAX     │        │ Apache-2.0 │")) << out;
    EXPECT_TRUE(contains(out, "李雷"));
    // Service text is literal: no markup, no raw escape codes.
    EXPECT_TRUE(contains(out, "[red]x[/red]\\x1b[2J"));
    EXPECT_FALSE(contains(out, "\x1b"));
    EXPECT_TRUE(contains(out, "│ 7 "));
    EXPECT_TRUE(contains(out, "│ true "));
}

// A cell that is not text shows the member in its compact JSON form; an
// integer beyond 64 bits in the digits the service sent.
TEST_F(ServiceCommands, ListCellsShowNumbersInTheDigitsSent) {
    // The first value is 2 to the power of 64, one more than an unsigned 64-bit integer holds, and
    // the second is one below the signed minimum. Reading them as floating point would lose
    // digits, also inside the array and the object.
    const struct {
        const char* value;
        const char* cell;
    } cases[] = {
        {"18446744073709551616", "18446744073709551616"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {R"([18446744073709551616])", "[18446744073709551616]"},
        {R"({"n":99999999999999999999})", R"({"n":99999999999999999999})"},
        {"42", "42"},
        {"1.5", "1.5"},
    };
    // One handler whose answer each case sets: the first route registered
    // for a path would win over any later one.
    std::mutex mutex;
    std::string body;
    // The handler reads body by reference on a server thread, so both sides take the mutex.
    server.on("GET", api_path("/models"), [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(mutex);
        res.set_content(body, "application/json");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        {
            // The inner scope releases the mutex before run starts. If it were still held, the
            // handler would wait for it while the test waited for the program.
            std::lock_guard<std::mutex> guard(mutex);
            // The value is inserted without quotes, so the service sends a JSON number, array or
            // object rather than a string.
            body = std::string(R"({"code":0,"data":[{"modelName":"m","license":)") + c.value + "}]}";
        }
        const auto result = run({"models", "list", "--debug", "local"});
        EXPECT_EQ(result.status, 0) << result.err;
        // The border before and the space after the value make the whole cell match, so extra
        // digits on either side would fail.
        EXPECT_TRUE(contains(result.out, std::string("│ ") + c.cell + " ")) << result.out;
        EXPECT_FALSE(contains(result.out, "bytes")) << result.out;
    }
}

TEST_F(ServiceCommands, ListOfNothingPrintsTheHeaderRow) {
    server.on_json("GET", api_path("/models"), R"({"code":0,"data":[]})");
    const auto result = run({"models", "list", "--debug", "local"});
    EXPECT_EQ(result.status, 0);
    // With no rows, each column is as wide as its heading.
    EXPECT_TRUE(contains(result.out, "┃ 模型名称 ┃ 任务类型 ┃ AI框架 ┃ 创建人 ┃ License ┃")) << result.out;
}

TEST_F(ServiceCommands, SearchKeywordIsSentOnlyWhenNotEmpty) {
    server.on_json("GET", api_path("/models"), R"({"code":0,"data":[]})");
    run({"models", "list", "--debug", "local"});
    run({"models", "list", "--search", "", "--debug", "local"});
    run({"models", "list", "-s", "qwen 2", "--debug", "local"});
    const auto requests = server.requests();
    // ASSERT, because the lines below index three requests.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, api_path("/models"));
    EXPECT_EQ(requests[1].target, api_path("/models"));
    // The space is encoded as %20 and not as a plus sign, so "qwen 2" becomes qwen%202.
    EXPECT_EQ(requests[2].target, api_path("/models?modelName=qwen%202"));
    // Comparing the whole list of values also shows that the header was sent exactly once.
    for (const auto& request : requests) EXPECT_EQ(request.header_values("apikey"), std::vector<std::string>{TEST_API_KEY});
}

TEST_F(ServiceCommands, TraceLinesGoToStdoutWithoutQuery) {
    server.on_json("GET", api_path("/models"), R"({"code":0,"data":[]})");
    const auto result = run({"models", "list", "-s", "qwen", "--debug", "LOCAL"});
    EXPECT_EQ(result.status, 0);
    // rfind with position 0 can match only at the start, so this requires the trace to be the
    // first line of the output.
    EXPECT_EQ(result.out.rfind(std::string("[debug] GET ") + BASE + "/models\n", 0), 0u) << result.out;
    // The keyword travels in the query, so finding it here would mean that the trace printed the
    // query.
    EXPECT_FALSE(contains(result.out, "qwen"));
    const auto quiet = run({"models", "list"});  // prod: not reachable here, but no trace without --debug
    EXPECT_FALSE(contains(quiet.out, "[debug]"));
}

TEST_F(ServiceCommands, DeletePathSendsThePathUnchangedWithoutVersion) {
    server.on_json("DELETE", api_path("/models/qwen-asr/files"), R"({"code":0,"data":{"deleted":3}})");
    const auto result = run({"models", "delete-path", "qwen-asr", "weights/", "--debug", "local"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "删除完成\n"));
    EXPECT_FALSE(contains(result.out, "deleted"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The final slash is kept and encoded as %2F. Comparing the whole target also rules out a
    // version parameter.
    EXPECT_EQ(server.requests()[0].target, api_path("/models/qwen-asr/files?path=weights%2F"));
}

TEST_F(ServiceCommands, DeleteModelSucceedsOrReportsTheRefusal) {
    // Three outcomes: success, a refusal sent as a non-zero code in the body, and a 500 whose body
    // claims success. The last one must still fail, so the HTTP status counts before the body's
    // code.
    server.on_json("DELETE", api_path("/models/good"), R"({"code":0})");
    server.on_json("DELETE", api_path("/models/bad"), R"({"code":1,"message":"没有权限删除该模型"})");
    server.on_json("DELETE", api_path("/models/broken"), R"({"code":0})", 500);

    const auto good = run({"models", "delete", "good", "--debug", "local"});
    EXPECT_EQ(good.status, 0);
    EXPECT_TRUE(contains(good.out, "模型删除完成"));

    const auto bad = run({"models", "delete", "bad", "--debug", "local"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(contains(bad.out, "模型删除完成"));
    EXPECT_TRUE(contains(bad.err, "ZentrelApiError"));
    EXPECT_TRUE(contains(bad.err, "没有权限删除该模型"));

    const auto broken = run({"models", "delete", "broken", "--debug", "local"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_FALSE(contains(broken.out, "模型删除完成"));
    EXPECT_TRUE(contains(broken.err, "HttpStatusError"));
    EXPECT_TRUE(contains(broken.err, "500"));
}

TEST_F(ServiceCommands, FailuresInsideTheWorkPrintNoTable) {
    // The body is HTML sent where JSON is expected. No heading may appear, so the table has to
    // wait until the answer has been decoded.
    server.on_json("GET", api_path("/models"), "<html>maintenance</html>");
    const auto result = run({"models", "list", "--debug", "local"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(contains(result.out, "模型名称"));
    EXPECT_TRUE(contains(result.err, "JsonDecodeError"));
}

TEST_F(ServiceCommands, ServiceMessagesReachStderrWithoutRawControls) {
    server.on_json("DELETE", api_path("/models/m"), R"({"code":1,"message":"bad\u001b]0;pwned\u0007"})");
    const auto result = run({"models", "delete", "m", "--debug", "local"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(contains(result.err, "\x1b"));
    EXPECT_TRUE(contains(result.err, "bad\\x1b]0;pwned\\x07"));
}

TEST(CommandFrame, UnknownEnvironmentIsReportedBeforeAMissingConfiguration) {
    TempDir home;  // no .ZAVR at all
    // " prod" with its leading space shows that the name is not trimmed before it is looked up.
    for (const char* env : {"staging", " prod"}) {
        // Both the environment and the configuration are wrong here, so the message shows which
        // one is checked first.
        const auto result = run_tarvik({"models", "list", "--debug", env}, {.home = home.path()});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, std::string("未知debug环境: ") + env + "，可选值: beta, dev, local, prod"))
            << result.err;
        EXPECT_FALSE(contains(result.err, "配置文件不存在"));
        EXPECT_TRUE(result.out.empty());
    }
}

TEST(CommandFrame, MissingConfigurationFailsWithItsPath) {
    TempDir home;
    const auto result = run_tarvik({"models", "delete", "m", "--debug", "local"}, {.home = home.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "FileNotFoundError"));
    EXPECT_TRUE(contains(result.err, "配置文件不存在: " + (home.path() / ".ZAVR" / "server.conf").string()));
    // The file now exists but its key is empty, which must be reported like a missing key.
    write_server_conf(home.path(), "apikey=\n");
    const auto keyless = run_tarvik({"models", "delete", "m", "--debug", "local"}, {.home = home.path()});
    EXPECT_EQ(keyless.status, 1);
    EXPECT_TRUE(contains(keyless.err, "配置文件中缺少apikey: "));
}

TEST(CommandFrame, EmptyDebugSelectsProdAndStillTraces) {
    PortLock lock(PROD_PORT);
    TestServer prod(PROD_PORT);
    prod.on_json("GET", api_path("/models"), R"({"code":0,"data":[]})");
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    // An empty value still counts as giving the option: it turns the trace on, while the
    // environment falls back to prod.
    const auto result = run_tarvik({"models", "list", "--debug", ""}, {.home = home.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("[debug] GET " + prod.base_url() + api_path("/models") + "\n", 0), 0u)
        << result.out;
    ASSERT_EQ(prod.requests().size(), 1u);
    EXPECT_EQ(prod.requests()[0].target, api_path("/models"));
}

TEST(CommandFrame, EnvironmentNamesIgnoreCase) {
    PortLock lock(BETA_PORT);
    TestServer beta_server(BETA_PORT);
    beta_server.on_json("DELETE", api_path("/models/m"), R"({"code":0})");
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    const auto beta = run_tarvik({"models", "delete", "m", "--debug", "BETA"}, {.home = home.path()});
    const auto lower = run_tarvik({"models", "delete", "m", "--debug", "beta"}, {.home = home.path()});
    EXPECT_EQ(beta.status, 0) << beta.err;
    EXPECT_EQ(beta.out, lower.out);
    // An exact match, so the trace line and the result are all that reaches stdout, in this order.
    EXPECT_EQ(beta.out, "[debug] DELETE " + beta_server.base_url() + api_path("/models/m") + "\n模型删除完成\n");
    EXPECT_EQ(beta_server.requests().size(), 2u);
}

TEST(CommandFrame, WithoutDebugEveryRequestGoesToProd) {
    PortLock lock(PROD_PORT);
    TestServer prod(PROD_PORT);
    prod.on_json("DELETE", api_path("/models/m"), R"({"code":0})");
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    const auto result = run_tarvik({"models", "delete", "m"}, {.home = home.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    // Without --debug the result stands alone, with no trace line before it.
    EXPECT_EQ(result.out, "模型删除完成\n");
    ASSERT_EQ(prod.requests().size(), 1u);
    EXPECT_EQ(prod.requests()[0].method, "DELETE");
}

TEST(CommandFrame, RefusedConnectionStillPrintsTheTraceLine) {
    PortLock lock(LOCAL_PORT);  // nobody listens while we hold it
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    const auto result = run_tarvik({"models", "delete-path", "m", "p", "--debug", "local"}, {.home = home.path()});
    EXPECT_EQ(result.status, 1);
    // The trace is printed although the connection fails, so it cannot depend on an answer. The
    // path argument p is sent as a query and is therefore left out.
    EXPECT_EQ(result.out, std::string("[debug] DELETE ") + BASE + "/models/m/files\n");
    EXPECT_TRUE(contains(result.err, "TransportError"));
    EXPECT_FALSE(contains(result.out, "删除完成"));
}
