// Help screens and usage errors of the built binary.
#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using namespace testing_support;

namespace {

// Runs the built binary through run_tarvik and checks its exit status and output for two kinds of
// command line: those that ask for help and those that are wrong. Help must end with status 0 and
// appear on stdout; a wrong command line must end with status 2, leave stdout empty and explain
// itself on stderr. Expected text is matched as substrings, so wording is pinned while most of the
// layout stays free. The help tests start no server; the usage test starts one to show that no
// request reached it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Command lines that must each print a help screen and end with status 0. The empty list is the
// bare program, and a group without a command, such as models, prints its help as if -h had been
// given. Add an entry here for a new command so that NoHelpMentionsDebug covers it.
const std::vector<std::vector<std::string>> ALL_SCREENS = {
    {},
    {"models"},
    {"config"},
    {"doctor", "-h"},
    {"config", "check", "-h"},
    {"config", "show", "--help"},
    {"models", "list", "-h"},
    {"models", "detail", "-h"},
    {"models", "upload", "-h"},
    {"models", "download", "-h"},
    {"models", "delete-path", "-h"},
    {"models", "delete", "--help"},
};

}  // namespace

TEST(HelpScreens, RootListsDoctorAndModelsButNotConfig) {
    // The first element is spelled out because it gives the list its element type; the braces
    // after it then convert to the same vector type.
    for (const auto& args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
        const auto run = run_tarvik(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, "Open model management CLI. 管理模型仓库的命令行工具，支持查询、查看详情、上传、下载和删除模型文件。"));
        EXPECT_TRUE(contains(run.out, "Diagnose CLI config. 诊断本地配置。"));
        EXPECT_TRUE(contains(run.out, "Manage models. 管理模型。"));
        EXPECT_TRUE(contains(run.out, "Try / 示例: tarvik models list --search qwen"));
        // The newline and two spaces match the start of a command row. A search for the bare word
        // would find it in the doctor text expected above, "Diagnose CLI config."
        EXPECT_FALSE(contains(run.out, "\n  config"));
        EXPECT_TRUE(contains(run.out, "\n  doctor"));
        EXPECT_TRUE(contains(run.out, "\n  models"));
        EXPECT_TRUE(run.err.empty());
    }
}

TEST(HelpScreens, ModelsListsSixCommandsWithShortHelp) {
    const auto run = run_tarvik({"models"});
    EXPECT_EQ(run.status, 0);
    for (const char* line : {"List accessible models. 查询模型列表。", "Show model details. 查看模型详情。",
                             "Upload file or directory. 上传文件或目录。", "Download model content. 下载模型内容。",
                             "Delete model path. 删除模型内路径。", "Delete a model. 删除整个模型。",
                             "Manage model repositories and files. 管理模型仓库及模型内文件。",
                             "Try / 示例: tarvik models upload qwen-asr ./config.json -r configs/config.json"}) {
        EXPECT_TRUE(contains(run.out, line)) << line;
    }
}

TEST(HelpScreens, ConfigListsNoCommand) {
    const auto run = run_tarvik({"config"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "Validate local CLI configuration. 验证本地配置，例如 ~/.ZAVR/server.conf、当前后端环境和脱敏后的 API Key。"));
    EXPECT_TRUE(contains(run.out, "Try / 示例: tarvik doctor"));
    // The subcommands are left out of the listing but still work: config check -h and config show
    // --help are among ALL_SCREENS.
    EXPECT_FALSE(contains(run.out, "check"));
    EXPECT_FALSE(contains(run.out, "show"));
}

TEST(HelpScreens, CommandsShowHelpAndEpilogLineByLine) {
    // Each case pairs a command line with pieces its help must hold. A piece may span several
    // lines; where it begins or ends with a newline, it also pins where the line starts or ends.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"doctor", "-h"},
         {"Diagnose local CLI configuration. 诊断本地 CLI 配置是否可用，包括 ~/.ZAVR/server.conf、API Key、当前环境和后端地址。",
          "Try / 示例: tarvik doctor"}},
        {{"config", "check", "-h"}, {"Backward-compatible alias of doctor. doctor 的兼容别名。"}},
        {{"models", "list", "-h"},
         {"List accessible models. 查询当前 API Key 可访问的模型列表，可通过 --search 按模型名称过滤。",
          "Search keyword for model name. 模型名称搜索关键词，例如 qwen。", "-s,--search",
          "Try / 示例: tarvik models list --search qwen"}},
        {{"models", "detail", "-h"},
         {"Show model metadata and file manifest. 查看模型详情、版本信息和文件清单。不传 --version/-v 时使用后端默认版本。\n\n"
          "POSITIONAL ARGUMENT / 位置参数:\n"
          "  MODEL_NAME is written directly after detail. MODEL_NAME 直接写在 detail 后面，不要写成 --model-name。\n",
          "Model version. 模型版本。", "-v,--version", "Try / 示例: tarvik models detail qwen-asr --version v1.0.0"}},
        {{"models", "upload", "-h"},
         {"\nCHUNK_SIZE: 上传分片大小，默认 67108864 bytes (64 MiB)。\n",
          "UPLOAD TARGET: 上传只操作平台草稿文件区；已发布版本文件为只读快照，不支持通过 CLI 修改。",
          "Local file or directory. 本地文件或目录。", "Model target path. 模型内目标路径。",
          "Part size in bytes. 分片字节数。", "67108864",
          "Try / 示例: tarvik models upload qwen-asr ./config.json --remote-path configs/config.json"}},
        {{"models", "download", "-h"},
         {"REMOTE_PATH: 不填下载整个模型；填目录路径下载目录；填文件路径下载单个文件。",
          "  MODEL_NAME is required and REMOTE_PATH is optional. MODEL_NAME 必填，REMOTE_PATH 可选，二者都直接写值，不使用 --model-name 或 --remote-path。",
          "Model path. 模型内路径。", "Output path. 本地输出路径。", "-o,--output",
          "Try / 示例: tarvik models download qwen-asr config.json --output ./config.json"}},
        {{"models", "delete-path", "-h"},
         {"PATH: 文件路径会删除单个文件；目录路径如 weights/ 会删除该目录下的文件。",
          "DELETE TARGET: 删除只操作平台草稿文件区；已发布版本文件为只读快照，不支持通过 CLI 删除。",
          "Model file or directory. 模型内文件或目录。", "Try / 示例: tarvik models delete-path qwen-asr weights/"}},
        {{"models", "delete", "-h"},
         {"Delete an entire model repository. 删除整个模型仓库及其逻辑文件记录；底层物理文件仍按引用计数和后台 GC 处理。",
          "Model name. 模型名称。", "Try / 示例: tarvik models delete qwen-asr"}},
    };
    for (const auto& c : cases) {
        const auto run = run_tarvik(c.args);
        // Indexing args[1] requires at least two words in every case, which holds for the table
        // above.
        EXPECT_EQ(run.status, 0) << c.args[1];
        for (const auto& line : c.lines) EXPECT_TRUE(contains(run.out, line)) << line << "\n---\n" << run.out;
    }
}

TEST(HelpScreens, NoHelpMentionsDebug) {
    for (const auto& args : ALL_SCREENS) {
        const auto run = run_tarvik(args);
        EXPECT_EQ(run.status, 0);
        // The --debug option is accepted by commands but must stay out of their help. The whole
        // output is printed on failure, since the word alone would not show where it came from.
        EXPECT_FALSE(contains(run.out, "debug")) << run.out;
    }
}

TEST(HelpScreens, HelpNeedsNeitherHomeNorConfiguration) {
    TempDir home;
    // The home directory named here is never created, so help has to be printed before any
    // configuration is looked up.
    const auto run = run_tarvik({"models", "list", "--help"}, {.home = home.path() / "missing"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.err.empty());
}

// Usage errors end with status 2 before anything is read or sent.
TEST(UsageErrors, EndWithStatusTwoBeforeAnythingHappens) {
    // The lock is declared before the server, so it is taken first and, as locals are destroyed in
    // reverse order, released after the server is gone.
    PortLock lock(LOCAL_PORT);
    TestServer server(LOCAL_PORT);
    // Any GET would be answered with success, so a command that wrongly went ahead would not be
    // stopped by a failing request.
    server.on_json("GET", ".*", R"({"code":0,"data":[]})");
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    write_file(home / "weights.bin", "data");
    // This file exists, so the uploads that name it can be refused for their chunk size alone.
    const std::string file = (home / "weights.bin").string();
    // The chunk sizes probe different refusals: 1048575 is one byte below 1 MiB, abc is no number,
    // 0x100000 equals 1048576 but is written in hexadecimal, and 99999999999999999999 is larger
    // than 64 bits can hold (at most 18446744073709551615).
    const std::vector<std::vector<std::string>> cases = {
        {"models", "list", "--unknown"},
        {"--debug", "local", "models", "list"},
        {"models", "--debug", "local", "list"},
        {"-v"},
        {"-v", "models", "list"},
        {"--version"},
        {"-V"},
        {"--version", "models", "list"},
        {"models", "detail"},
        {"models", "detail", "--debug", "local"},
        {"models", "delete-path", "m"},
        {"models", "delete", "a", "b", "--debug", "local"},
        {"models", "list", "--search"},
        {"models", "list", "--debug"},
        {"models", "upload", "m"},
        {"models", "upload", "m", file, "--chunk-size", "1048575", "--debug", "local"},
        {"models", "upload", "m", file, "--chunk-size", "abc", "--debug", "local"},
        {"models", "upload", "m", file, "--chunk-size", "0x100000", "--debug", "local"},
        {"models", "upload", "m", file, "--chunk-size", "99999999999999999999", "--debug", "local"},
        {"models", "upload", "m", (home / "missing").string(), "--debug", "local"},
        {"nonsense"},
    };
    for (const auto& args : cases) {
        const auto run = run_tarvik(args, {.home = home.path()});
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        // The joined command line identifies the failing case, as the loop goes on after a failed
        // EXPECT.
        EXPECT_EQ(run.status, 2) << joined << "\n" << run.err;
        EXPECT_TRUE(run.out.empty()) << joined << "\n" << run.out;
        EXPECT_TRUE(contains(run.err, "Error")) << joined;
    }
    EXPECT_TRUE(server.requests().empty());
}
