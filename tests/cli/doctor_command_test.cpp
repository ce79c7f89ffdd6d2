// doctor (and config check / config show) as the user runs it: the table, the
// closing lines, the exit status, and that nothing is sent or written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "support/unprivileged.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string FAIL_LABEL = "配置不可用 / Config invalid: ";
const std::string FIX_LABEL = "请创建或修改配置文件 / Fix the config file: ";
const std::string EXAMPLE = "示例 / Example:\napikey=your-api-key\n";
const std::string WARN_SENTENCE = "配置可用，但存在格式异常行；这些行已被忽略。\n";

// The extra arguments follow the command, so {"config", "check"} with {"--debug", "BETA"} runs
// "config check --debug BETA". The default command lets most cases name just a home directory.
RunResult doctor(const fs::path& home, std::vector<std::string> extra = {}, std::vector<std::string> command = {"doctor"}) {
    command.insert(command.end(), extra.begin(), extra.end());
    return run_tarvik(command, RunOptions{home, {}, {}, {}});
}

// The value cell of the table row whose item cell starts with `item`.
std::string row_value(const std::string& out, const std::string& item) {
    const size_t at = out.find(item);
    // A missing row or separator returns a marker text instead of failing here. It equals no
    // expected value, so the caller's comparison fails and shows what was not found.
    if (at == std::string::npos) return "<no row " + item + ">";
    const size_t line_end = out.find('\n', at);
    std::string line = out.substr(at, line_end - at);
    // "Item … │ value │"
    const std::string bar = "│";
    const size_t sep = line.find(bar);
    if (sep == std::string::npos) return "<no separator>";
    // The bar takes several bytes in UTF-8, so its size is skipped, not one character. For "Status
    // / 状态 │ OK │" this leaves " OK │"; cutting at the last bar and trimming spaces gives "OK".
    std::string value = line.substr(sep + bar.size());
    const size_t last = value.rfind(bar);
    if (last != std::string::npos) value.erase(last);
    const size_t first = value.find_first_not_of(' ');
    const size_t end = value.find_last_not_of(' ');
    // A cell of nothing but spaces has no first character to keep and gives an empty string.
    return first == std::string::npos ? "" : value.substr(first, end - first + 1);
}

struct Rows {
    std::string status, path, exists, readable, env, server, key, invalid;
};

// The values fill Rows by position, so the labels here must stay in the order of its members.
Rows rows_of(const std::string& out) {
    return {row_value(out, "Status / 状态"),       row_value(out, "Config file / 配置文件"),
            row_value(out, "Exists / 是否存在"),     row_value(out, "Readable / 是否可读"),
            row_value(out, "Environment / 环境"),    row_value(out, "Server / 后端地址"),
            row_value(out, "API Key / API Key"),   row_value(out, "Invalid lines / 格式异常行")};
}

std::string conf_path(const fs::path& home) { return (home / ".ZAVR" / "server.conf").string(); }

// The lines the doctor prints below its table for refused values: each of
// `refusals` (FILE standing for the configuration file) between the
// setting's opening words and what it allows.
std::string refusal_lines(const std::vector<std::string>& refusals, const std::string& opening,
                          const std::string& allowed, const fs::path& home) {
    std::string lines;
    for (std::string refusal : refusals) {
        if (const size_t at = refusal.find("FILE"); at != std::string::npos) refusal.replace(at, 4, conf_path(home));
        lines += opening + refusal + "; allowed: " + allowed + "\n";
    }
    return lines;
}

// Where the doctor's output goes on after its table.
size_t table_end(const std::string& out) { return out.find("\n", out.rfind("└")) + 1; }

// The exact closing text of a failed run: the reason, the path to fix and the example, in that
// order. Cases use it to check that nothing else follows.
std::string fail_tail(const fs::path& home, const std::string& error) {
    return FAIL_LABEL + error + "\n" + FIX_LABEL + conf_path(home) + "\n" + EXAMPLE;
}

// The production URL as the binary knows it (row 6 of a plain run).
std::string prod_url() {
    // An empty home is enough: the run fails for want of a file, yet the table with its server row
    // is still printed.
    TempDir home;
    return rows_of(doctor(home.path()).out).server;
}

}  // namespace

TEST(DoctorCommand, MissingFileFails) {
    TempDir home;
    const RunResult result = doctor(home.path());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("CLI Doctor / CLI 自检"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Item / 项目"), std::string::npos);
    EXPECT_NE(result.out.find("Value / 值"), std::string::npos);
    const Rows rows = rows_of(result.out);
    EXPECT_EQ(rows.status, "FAIL");
    EXPECT_EQ(rows.path, conf_path(home.path()));
    EXPECT_EQ(rows.exists, "no");
    EXPECT_EQ(rows.readable, "no");
    // Without --debug the environment is prod, and its row is filled in even though no
    // configuration was found.
    EXPECT_EQ(rows.env, "prod");
    EXPECT_EQ(rows.server, "http://127.0.0.1:" + std::to_string(PROD_PORT));
    EXPECT_EQ(rows.key, "missing");
    EXPECT_EQ(rows.invalid, "none");
    // The first match of the failure text must start exactly its own length before the end, which
    // means stdout ends with it.
    EXPECT_TRUE(result.out.size() > 0 && result.out.find(fail_tail(home.path(), "配置文件不存在")) ==
                                             result.out.size() - fail_tail(home.path(), "配置文件不存在").size())
        << result.out;
    EXPECT_EQ(result.out.find(WARN_SENTENCE), std::string::npos);
    // Nothing is created for the user.
    EXPECT_FALSE(fs::exists(home.path() / ".ZAVR"));
}

TEST(DoctorCommand, UsableFileIsOkWithMaskedKey) {
    TempDir home;
    write_server_conf(home.path(), "# my key\napikey = sk-0123456789abcdef\n");
    const RunResult result = doctor(home.path());
    EXPECT_EQ(result.status, 0) << result.err;
    const Rows rows = rows_of(result.out);
    EXPECT_EQ(rows.status, "OK");
    EXPECT_EQ(rows.exists, "yes");
    EXPECT_EQ(rows.readable, "yes");
    // The key has 19 characters: the first four and last four are shown and the 11 between become
    // asterisks, so the length stays visible. The spaces around "=" are not part of the key.
    EXPECT_EQ(rows.key, "sk-0***********cdef");
    EXPECT_EQ(rows.invalid, "none");
    // The middle of the key must not appear anywhere on stdout, not just be absent from its row.
    EXPECT_EQ(result.out.find("0123456789ab"), std::string::npos);
    // Nothing after the table.
    EXPECT_EQ(result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1).rfind("└", 0), 0u) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST(DoctorCommand, MalformedLinesWarn) {
    TempDir home;
    write_server_conf(home.path(), "apikey=abcdefghijkl\nno equals here\n# ok\n\n=value\n");
    const RunResult result = doctor(home.path());
    EXPECT_EQ(result.status, 0) << result.err;
    const Rows rows = rows_of(result.out);
    EXPECT_EQ(rows.status, "WARN");
    EXPECT_EQ(rows.key, "abcd****ijkl");
    EXPECT_EQ(rows.invalid, "2,5");
    EXPECT_EQ(result.out.substr(result.out.size() - WARN_SENTENCE.size()), WARN_SENTENCE);
    EXPECT_EQ(result.out.find(FAIL_LABEL), std::string::npos);
}

// A value that upload or download would refuse is a finding: a line of the
// file counts among the malformed lines, a variable is named below the
// table, in the words the command itself would fail with.
TEST(DoctorCommand, SettingsACommandWouldRefuseWarn) {
    const std::string REFUSAL = "并发传输数无效 / invalid number of concurrent transfers: ";
    struct Case {
        const char* name;
        std::string content;  // "-": no file
        std::string variable;  // TARVIK_JOBS when not "-"
        int status;
        std::string row_status, invalid;
        std::vector<std::string> refusals;  // after REFUSAL, up to "; allowed", with FILE for the path
        bool warn_sentence;
    };
    const std::string KEY = "apikey=abcdefghijkl\n";
    const Case cases[] = {
        {"letters", KEY + "jobs=abc\n", "-", 0, "WARN", "2", {"\"abc\" from 'jobs' in FILE"}, true},
        {"zero", KEY + "jobs=0\n", "-", 0, "WARN", "2", {"\"0\" from 'jobs' in FILE"}, true},
        {"above the bound", KEY + "jobs=33\n", "-", 0, "WARN", "2", {"\"33\" from 'jobs' in FILE"}, true},
        {"beside a malformed line", "jobs=0\nbad\n" + KEY, "-", 0, "WARN", "1,2",
         {"\"0\" from 'jobs' in FILE"}, true},
        {"usable values", KEY + "jobs=32\n", "4", 0, "OK", "none", {}, false},
        {"a later usable line wins", KEY + "jobs=abc\njobs=04\n", "-", 0, "OK", "none", {}, false},
        {"variable", KEY, "abc", 0, "WARN", "none", {"\"abc\" from the environment variable TARVIK_JOBS"}, false},
        {"empty variable", KEY, "", 0, "WARN", "none", {"\"\" from the environment variable TARVIK_JOBS"}, false},
        {"a usable variable leaves the file's line named", KEY + "jobs=x\n", "8", 0, "WARN", "2",
         {"\"x\" from 'jobs' in FILE"}, true},
        {"both", KEY + "jobs=x\n", "0", 0, "WARN", "2",
         {"\"0\" from the environment variable TARVIK_JOBS", "\"x\" from 'jobs' in FILE"}, true},
        {"no key", "jobs=abc\n", "-", 1, "FAIL", "1", {"\"abc\" from 'jobs' in FILE"}, false},
        {"no file", "-", "99", 1, "FAIL", "none", {"\"99\" from the environment variable TARVIK_JOBS"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        if (c.content != "-") write_server_conf(home.path(), c.content);
        RunOptions options{home.path(), {}, {}, {}};
        if (c.variable != "-") options.env["TARVIK_JOBS"] = c.variable;
        const RunResult result = run_tarvik({"doctor"}, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, "");
        const Rows rows = rows_of(result.out);
        EXPECT_EQ(rows.status, c.row_status);
        EXPECT_EQ(rows.invalid, c.invalid);
        // The refusals come right after the table, in this order.
        const std::string expected = refusal_lines(c.refusals, REFUSAL, "a whole number from 1 to 32", home.path());
        const size_t end = table_end(result.out);
        EXPECT_EQ(result.out.substr(end, expected.size()), expected) << result.out;
        std::string after = result.out.substr(end + expected.size());
        if (c.status == 1) {
            EXPECT_EQ(after.rfind(FAIL_LABEL, 0), 0u) << result.out;
        } else {
            EXPECT_EQ(after, c.warn_sentence ? WARN_SENTENCE : "") << result.out;
        }
    }
}

// Below the table, the proxy a command's requests to the chosen server
// would go through, chosen as the command chooses it, and never its user or
// password; nothing when none would be used. The rows stay as they are.
TEST(DoctorCommand, NamesTheProxyACommandWouldUse) {
    const std::string LINE = "代理 / Proxy: ";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string line;  // "" for none
    };
    const Case cases[] = {
        {"no variable", {}, ""},
        {"http_proxy, credentials left out", {{"http_proxy", "http://office-user:s3cret-pass@proxy.corp:3128"}},
         LINE + "http://proxy.corp:3128 (from the environment variable http_proxy)\n"},
        {"HTTP_PROXY", {{"HTTP_PROXY", "proxy.corp:8080"}},
         LINE + "http://proxy.corp:8080 (from the environment variable HTTP_PROXY)\n"},
        {"ALL_PROXY with no port", {{"ALL_PROXY", "socks5h://office-user:s3cret-pass@proxy.corp"}},
         LINE + "socks5h://proxy.corp:1080 (from the environment variable ALL_PROXY)\n"},
        {"https_proxy is for https only", {{"https_proxy", "http://proxy.corp:3128"}}, ""},
        {"NO_PROXY names the server", {{"http_proxy", "http://proxy.corp:3128"}, {"NO_PROXY", "127.0.0.0/8"}}, ""},
        {"HTTP_PROXY under CGI", {{"HTTP_PROXY", "http://proxy.corp:3128"}, {"REQUEST_METHOD", "GET"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_server_conf(home.path(), "apikey=abcdefghijkl\n");
        RunOptions options{home.path(), c.env, {}, {}};
        const RunResult result = run_tarvik({"doctor", "--debug", "local"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        const Rows rows = rows_of(result.out);
        EXPECT_EQ(rows.status, "OK");
        EXPECT_EQ(rows.server, LOCAL_URL);
        EXPECT_EQ(result.out.substr(table_end(result.out)), c.line) << result.out;
        EXPECT_EQ(result.out.find("s3cret-pass"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("office-user"), std::string::npos) << result.out;
    }
}

// Every setting of the table is judged, not only the number of jobs.
TEST(DoctorCommand, ARefusedNumberOfRetriesWarns) {
    TempDir home;
    write_server_conf(home.path(), "apikey=abcdefghijkl\nretries=21\n");
    RunOptions options{home.path(), {}, {}, {}};
    options.env["TARVIK_RETRIES"] = "-1";
    const RunResult result = run_tarvik({"doctor"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(rows_of(result.out).invalid, "2");
    const std::string refusal = "重试次数无效 / invalid number of retries: ";
    EXPECT_NE(result.out.find(refusal + "\"-1\" from the environment variable TARVIK_RETRIES; allowed: a whole number "
                                        "from 0 to 20\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(refusal + "\"21\" from 'retries' in " + conf_path(home.path())), std::string::npos)
        << result.out;
}

// The stall timeout is judged as the transfer commands would: whole
// seconds, at least 1, from the file or its variable.
TEST(DoctorCommand, AStallTimeoutACommandWouldRefuseWarns) {
    struct Case {
        const char* name;
        std::string line;      // of the file, after the key
        std::string variable;  // TARVIK_STALL_TIMEOUT when not "-"
        std::string row_status, invalid;
        std::vector<std::string> refusals;  // after the refusal's opening, up to "; allowed"
    };
    const Case cases[] = {
        {"zero in the file", "stall_timeout=0\n", "-", "WARN", "2", {"\"0\" from 'stall_timeout' in FILE"}},
        {"a unit in the variable", "", "10m", "WARN", "none",
         {"\"10m\" from the environment variable TARVIK_STALL_TIMEOUT"}},
        {"both", "stall_timeout=soon\n", "-1", "WARN", "2",
         {"\"-1\" from the environment variable TARVIK_STALL_TIMEOUT", "\"soon\" from 'stall_timeout' in FILE"}},
        {"usable values", "stall_timeout=1\n", "86400", "OK", "none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_server_conf(home.path(), "apikey=abcdefghijkl\n" + c.line);
        RunOptions options{home.path(), {}, {}, {}};
        if (c.variable != "-") options.env["TARVIK_STALL_TIMEOUT"] = c.variable;
        const RunResult result = run_tarvik({"doctor"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        const Rows rows = rows_of(result.out);
        EXPECT_EQ(rows.status, c.row_status);
        EXPECT_EQ(rows.invalid, c.invalid);
        const std::string expected = refusal_lines(c.refusals, "停滞超时无效 / invalid stall timeout: ",
                                                   "a whole number, at least 1", home.path());
        EXPECT_EQ(result.out.substr(table_end(result.out), expected.size()), expected) << result.out;
    }
}

// The progress interval and the record's path are judged like the others.
TEST(DoctorCommand, AProgressIntervalOrAnEventsPathACommandWouldRefuseWarns) {
    struct Case {
        const char* name;
        std::string line;  // of the file, after the key
        std::map<std::string, std::string> variables;
        std::string row_status;
        std::string refusal;  // a line the doctor prints below its table; empty when none
    };
    const Case cases[] = {
        {"a zero interval", "progress_interval=0\n", {}, "WARN",
         "进度间隔无效 / invalid progress interval: \"0\" from 'progress_interval' in FILE; allowed: a whole number, "
         "at least 1"},
        {"an empty events variable", "", {{"TARVIK_EVENTS", ""}}, "WARN",
         "事件记录路径无效 / invalid events path: \"\" from the environment variable TARVIK_EVENTS; allowed: the path "
         "of a file to append to, or - for standard error"},
        {"usable values", "progress_interval=1\nevents=-\n", {{"TARVIK_EVENTS", "/tmp/run.jsonl"}}, "OK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_server_conf(home.path(), "apikey=abcdefghijkl\n" + c.line);
        RunOptions options{home.path(), c.variables, {}, {}};
        const RunResult result = run_tarvik({"doctor"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(rows_of(result.out).status, c.row_status);
        if (c.refusal.empty()) continue;
        std::string refusal = c.refusal;
        if (const size_t at = refusal.find("FILE"); at != std::string::npos) {
            refusal.replace(at, 4, conf_path(home.path()));
        }
        EXPECT_NE(result.out.find(refusal + "\n"), std::string::npos) << result.out;
    }
}

TEST(DoctorCommand, APatternACommandWouldRefuseWarns) {
    TempDir home;
    write_server_conf(home.path(), "apikey=abcdefghijkl\ninclude=*.json,[x\n");
    RunOptions options{home.path(), {}, {}, {}};
    options.env["TARVIK_EXCLUDE"] = "onnx/";  // usable: not named
    const RunResult result = run_tarvik({"doctor"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    const Rows rows = rows_of(result.out);
    EXPECT_EQ(rows.status, "WARN");
    EXPECT_EQ(rows.invalid, "2");
    const std::string expected = refusal_lines({"\"*.json,[x\" from 'include' in FILE"},
                                               "包含模式无效 / invalid include patterns: ",
                                               "comma-separated path patterns (*, **, ?, [...])", home.path());
    EXPECT_EQ(result.out.substr(table_end(result.out), expected.size()), expected) << result.out;
}

TEST(DoctorCommand, ARateCapACommandWouldRefuseWarns) {
    TempDir home;
    write_server_conf(home.path(), "apikey=abcdefghijkl\nmax_rate=50M\n");
    RunOptions options{home.path(), {}, {}, {}};
    options.env["TARVIK_MAX_RATE"] = "50MB";
    const RunResult result = run_tarvik({"doctor"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    const Rows rows = rows_of(result.out);
    EXPECT_EQ(rows.status, "WARN");
    EXPECT_EQ(rows.invalid, "none");
    const std::string expected =
        refusal_lines({"\"50MB\" from the environment variable TARVIK_MAX_RATE"}, "速率上限无效 / invalid rate cap: ",
                      "bytes per second, e.g. 800k, 50M, 1.5G (k/M/G: 1000, Ki/Mi/Gi: 1024)", home.path());
    EXPECT_EQ(result.out.substr(table_end(result.out), expected.size()), expected) << result.out;
}

TEST(DoctorCommand, UnusableFilesFail) {
    struct Case {
        const char* name;
        std::string content;  // written as server.conf unless `directory`
        bool directory;
        std::string readable, key, invalid;
        // Just the start of the reason is compared, because a read error goes on with details of
        // its own.
        std::string error_prefix;
    };
    const Case cases[] = {
        {"no key, malformed lines", "bad line\napikey=\n[red]x\n", false, "yes", "missing", "1,3",
         "配置文件中缺少非空 apikey"},
        {"byte-order mark hides the key", "\xEF\xBB\xBF" "apikey=abcdefghijkl\n", false, "yes", "missing", "none",
         "配置文件中缺少非空 apikey"},
        {"not UTF-8", "apikey=abc\xff\xfe" "defghij\n", false, "no", "missing", "none",
         "配置文件必须使用 UTF-8 编码"},
        {"directory at the path", "", true, "no", "missing", "none", "配置文件读取失败: "},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.directory) {
            fs::create_directories(home.path() / ".ZAVR" / "server.conf");
        } else {
            write_server_conf(home.path(), c.content);
        }
        const RunResult result = doctor(home.path());
        EXPECT_EQ(result.status, 1) << c.name << result.err;
        const Rows rows = rows_of(result.out);
        EXPECT_EQ(rows.status, "FAIL") << c.name;
        EXPECT_EQ(rows.exists, "yes") << c.name;
        EXPECT_EQ(rows.readable, c.readable) << c.name;
        EXPECT_EQ(rows.key, c.key) << c.name;
        EXPECT_EQ(rows.invalid, c.invalid) << c.name;
        const size_t label = result.out.find(FAIL_LABEL + c.error_prefix);
        ASSERT_NE(label, std::string::npos) << c.name << result.out;
        // The search starts at the reason, so the instructions must come after it.
        const size_t fix = result.out.find("\n" + FIX_LABEL + conf_path(home.path()) + "\n" + EXAMPLE, label);
        EXPECT_NE(fix, std::string::npos) << c.name << result.out;
        // The sum is the offset just past the example: the leading newline, the label, the path,
        // its newline and the example. Being equal to the size shows that the example ends the
        // output.
        EXPECT_EQ(fix + 1 + FIX_LABEL.size() + conf_path(home.path()).size() + 1 + EXAMPLE.size(), result.out.size())
            << c.name;
        EXPECT_EQ(result.out.find(WARN_SENTENCE), std::string::npos) << c.name;
    }
}

TEST(DoctorCommand, PathAndErrorPrintedLiterally) {
    TempDir base;
    // The name looks like text markup, so a printer that interpreted it would drop or colour parts
    // of the path. Its slash also splits it into two nested directories, which create_directories
    // makes along with the rest.
    const fs::path home = base.path() / "[red]home[/red]";
    // A directory where the file should be makes the read fail, which brings the path into the
    // error text as well as the table and the instructions.
    fs::create_directories(home / ".ZAVR" / "server.conf");
    const RunResult result = doctor(home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(rows_of(result.out).path, conf_path(home));
    EXPECT_NE(result.out.find(FIX_LABEL + conf_path(home) + "\n"), std::string::npos) << result.out;
    // The read error quotes the path too.
    EXPECT_NE(result.out.find(FAIL_LABEL + "配置文件读取失败: "), std::string::npos);
    EXPECT_NE(result.out.find("[red]home[/red]/.ZAVR/server.conf'"), std::string::npos) << result.out;
}

TEST(DoctorCommand, EnvironmentAsTyped) {
    TempDir home;
    write_server_conf(home.path(), "apikey=abcdefghijkl\n");
    const RunResult dev = doctor(home.path(), {"--debug", "DEV"});
    const RunResult lower = doctor(home.path(), {"--debug", "dev"});
    EXPECT_EQ(dev.status, 0) << dev.err;
    // The table repeats the spelling the user typed, while the lookup ignores case: DEV and dev
    // lead to the same server.
    EXPECT_EQ(rows_of(dev.out).env, "DEV");
    EXPECT_EQ(rows_of(lower.out).env, "dev");
    EXPECT_EQ(rows_of(dev.out).server, rows_of(lower.out).server);
    EXPECT_NE(rows_of(dev.out).server, prod_url());

    const RunResult local = doctor(home.path(), {"--debug", "local"});
    EXPECT_EQ(rows_of(local.out).server, LOCAL_URL);

    // An empty value counts as no --debug at all and selects prod.
    const RunResult empty = doctor(home.path(), {"--debug", ""});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(rows_of(empty.out).env, "prod");
    EXPECT_EQ(rows_of(empty.out).server, prod_url());
}

TEST(DoctorCommand, UnknownEnvironmentPrintsNoTable) {
    TempDir home;  // no configuration file either: the environment is the error
    // An unknown name stops the run before the table, so stdout stays empty and stderr lists the
    // accepted names.
    const RunResult result = doctor(home.path(), {"--debug", "staging"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("未知debug环境: staging，可选值: beta, dev, local, prod"), std::string::npos) << result.err;
}

TEST(DoctorCommand, AliasesBehaveLikeDoctor) {
    TempDir missing;
    TempDir warn;
    write_server_conf(warn.path(), "apikey=abcdefghijkl\nbad\n");
    TempDir ok;
    write_server_conf(ok.path(), "apikey=abcdefghijkl\n");
    // The three homes give FAIL, WARN and OK, and each is tried with the default environment, one
    // in capitals and an unknown one. All runs of a comparison share the same home, because the
    // output quotes its path.
    for (const fs::path& home : {missing.path(), warn.path(), ok.path()}) {
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--debug", "BETA"},
              std::vector<std::string>{"--debug", "nowhere"}}) {
            const RunResult expected = doctor(home, extra);
            for (const char* alias : {"check", "show"}) {
                const RunResult got = doctor(home, extra, {"config", alias});
                EXPECT_EQ(got.status, expected.status) << alias;
                EXPECT_EQ(got.out, expected.out) << alias;
                EXPECT_EQ(got.err, expected.err) << alias;
            }
        }
    }
}

TEST(DoctorCommand, SendsNothingAndWritesNothing) {
    // The port is locked before the server opens it. The server runs for the very environment the
    // doctor is given, so a request would be recorded instead of going unnoticed.
    PortLock lock(LOCAL_PORT);
    TestServer server(LOCAL_PORT);
    TempDir home;
    write_server_conf(home.path(), "apikey=abcdefghijkl\n");
    const auto before = fs::last_write_time(home.path() / ".ZAVR" / "server.conf");
    const RunResult result = doctor(home.path(), {"--debug", "local"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(result.out.find("[debug]"), std::string::npos);
    EXPECT_EQ(fs::last_write_time(home.path() / ".ZAVR" / "server.conf"), before);
    // The content is compared as well as the time, since a rewrite within the clock's resolution
    // could leave the time unchanged.
    EXPECT_EQ(read_file(home.path() / ".ZAVR" / "server.conf"), "apikey=abcdefghijkl\n");
}

// A directory on the way that the user may not search: the existence test
// itself fails, which is not a finding. Run as an unprivileged user when the
// tests run as root, since root may search anything.
TEST(DoctorCommand, UnsearchableDirectoryIsAFailureWithoutTable) {
    TempDir base;
    const fs::path home = base.path() / "home";
    write_server_conf(home, "apikey=abcdefghijkl\n");
    ::chmod(base.path().c_str(), 0755);
    ::chmod(home.c_str(), 0755);
    ::chmod((home / ".ZAVR").c_str(), 0600);

    const RunResult result = run_binary_unprivileged({"doctor"}, {"HOME=" + home.string()});
    if (result.status == 126) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
}

// The binary the tests run keeps every environment on this machine, so no
// test can send a request to a real service, whatever URLs the build names.
TEST(TestEnvironments, EveryEnvironmentOfTheBinaryUnderTestIsLoopback) {
    TempDir home;
    for (const char* env : {"local", "dev", "beta", "prod"}) {
        // No configuration file is needed, since the server row is printed in failed runs too.
        const std::string server = rows_of(doctor(home.path(), {"--debug", env}).out).server;
        EXPECT_TRUE(is_loopback_url(server)) << env << ": " << server;
    }
}

// The user's build itself keeps the URLs it was configured with; the doctor
// shows them without sending anything.
TEST(TestEnvironments, UserBuildResolvesTheConfiguredUrls) {
    TempDir home;
    const auto strip = [](std::string url) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    };
    const std::pair<const char*, std::string> expected[] = {
        {"dev", strip(TARVIK_BUILT_DEV_URL)}, {"beta", strip(TARVIK_BUILT_BETA_URL)}, {"prod", strip(TARVIK_BUILT_PROD_URL)}};
    for (const auto& [env, url] : expected) {
        // This runs the user's binary in place of the test one. Just the server row is compared,
        // as the exit status is a failure anyway with an empty home.
        const RunResult result =
            run_tarvik({"doctor", "--debug", env}, RunOptions{.home = home.path(), .binary = TARVIK_USER_BINARY});
        EXPECT_EQ(rows_of(result.out).server, url) << env;
    }
}

TEST(TestEnvironments, LoopbackUrlRecognition) {
    for (const char* url : {"http://127.0.0.1:8585/x", "http://localhost/", "https://[::1]:8443", "http://127.1.2.3"}) {
        EXPECT_TRUE(is_loopback_url(url)) << url;
    }
    for (const char* url : {"https://zentrel.example/znt", "http://127.evil.example/", "http://[::1]x/",
                            "http://10.0.0.1:8585", "127.0.0.1:8585"}) {
        EXPECT_FALSE(is_loopback_url(url)) << url;
    }
}
