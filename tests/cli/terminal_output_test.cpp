// What a person sees in a terminal: the binary runs under a pseudo-terminal
// of a given size against a local service, its output goes through a
// terminal emulator, and the tests look at the final screen and scrollback.
#include <gtest/gtest.h>

#include <map>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/texts.hpp"
#include "console/text_layout.hpp"
#include "console/text_safety.hpp"
#include "support/content.hpp"
#include "support/pty_terminal.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/text_checks.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
using Json = nlohmann::ordered_json;

namespace {

const std::string LIST_PATH = api_path("/models/qwen-asr/files");
const std::string CONTENT_PATH = api_path("/models/qwen-asr/files/content");
constexpr const char* LONG_PATH = "/weights/shards/model-00001-of-00042.safetensors";
constexpr const char* CJK_PATH = "/配置/模型参数-第一部分-最终版.bin";
constexpr size_t SLOW_SIZE = 4 * 1048576;  // "4 MB", written in 1 MiB pieces
// A row of the slow file with some of it done, not all.
const char* const RUNNING = "(^|[^0-9.])[1-3](\\.[0-9]+)? MB/4 MB";
constexpr size_t CJK_SIZE = 204800;    // "200 KB"
const int WIDTHS[] = {20, 40, 60, 100, 200};

size_t count_matching(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex shape(pattern);
    size_t n = 0;
    for (const auto& line : lines) n += std::regex_search(line, shape) ? 1 : 0;
    return n;
}

std::string dump(const std::vector<std::string>& lines) {
    std::string out = "\n";
    for (const auto& line : lines) out += "|" + line + "\n";
    return out;
}

class TerminalOutput : public ::testing::Test {
protected:
    TerminalOutput() : lock(LOCAL_PORT), server(LOCAL_PORT) {
        write_server_conf(home.path(), TEST_SERVER_CONF);
        server.on("GET", LIST_PATH, [](const httplib::Request&, httplib::Response& res) {
            const Json listing = Json::array({{{"filePath", LONG_PATH}, {"fileSize", SLOW_SIZE}},
                                              {{"filePath", CJK_PATH}, {"fileSize", CJK_SIZE}}});
            res.set_content(Json{{"code", 0}, {"message", "ok"}, {"data", listing}}.dump(), "application/json");
        });
        server.on("GET", CONTENT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            const std::string path = req.get_param_value("path");
            const size_t size = path == LONG_PATH ? SLOW_SIZE : CJK_SIZE;
            const bool slow = path == LONG_PATH;
            const_cast<httplib::Request&>(req).ranges.clear();
            res.set_content_provider(size, "application/octet-stream",
                                     [this, slow](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (slow) pace(offset);
                                         const std::string piece(std::min<size_t>(length, 65536), 'x');
                                         sink.write(piece.data(), piece.size());
                                         return true;
                                     });
        });
    }
    ~TerminalOutput() override { open_gate(); }

    // The slow file comes in pieces with short pauses, so the display
    // redraws while it runs; with a gate it stops halfway until opened.
    void pace(size_t offset) {
        if (offset % 262144 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (offset < SLOW_SIZE / 2 || !gated) return;
        std::unique_lock<std::mutex> guard(mutex);
        opened.wait_for(guard, std::chrono::seconds(30), [this] { return gate_open; });
    }
    void open_gate() {
        std::lock_guard<std::mutex> guard(mutex);
        gate_open = true;
        opened.notify_all();
    }

    RunOptions options(std::map<std::string, std::string> env = {}) {
        RunOptions o;
        o.home = home.path();
        o.env = std::move(env);
        o.cwd = work.path();
        return o;
    }
    std::vector<std::string> download_args() const {
        return {"models", "download", "qwen-asr", "--output", "out", "--debug", "local"};
    }

    PortLock lock;
    TempDir home;
    TempDir work;
    bool gated = false;
    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = false;
    TestServer server;  // last: stopped first, while the gate still exists
};

bool shows_running_row(const VirtualTerminal& terminal) {
    for (const auto& line : terminal.screen()) {
        if (std::regex_search(line, std::regex(RUNNING))) return true;
    }
    return false;
}

// Table lines (those that start with a border) are equally wide, fit the
// terminal and have their borders in the same columns.
void expect_aligned_table(const std::vector<std::string>& lines, int width) {
    static const std::set<std::string> borders = {"┏", "┳", "┓", "┃", "┡", "╇", "┩", "│", "└", "┴", "┘"};
    std::optional<std::set<size_t>> first;
    size_t rows = 0;
    for (const auto& line : lines) {
        const auto parts = console::clusters(line);
        if (parts.empty() || borders.count(std::string(parts[0].text)) == 0) continue;
        ++rows;
        std::set<size_t> at;
        size_t column = 0;
        for (const auto& c : parts) {
            if (borders.count(std::string(c.text)) > 0) at.insert(column);
            column += c.width;
        }
        EXPECT_LE(column, static_cast<size_t>(width)) << dump(lines);
        if (!first) first = at;
        EXPECT_EQ(at, *first) << line << dump(lines);
    }
    EXPECT_GE(rows, 5u) << dump(lines);
}

}  // namespace

TEST_F(TerminalOutput, TablesFitTheTerminalWithAlignedBorders) {
    server.on_json("GET", api_path("/models"), R"({"code":0,"data":[
        {"modelName":"qwen-asr-large-v3-finetuned","taskType":"automatic-speech-recognition","aiFramework":"PyTorch 2.1",
         "createdBy":"通义实验室语音团队","license":"Apache-2.0"},
        {"modelName":"通义千问语音识别大模型","taskType":"asr","aiFramework":"JAX","license":"MIT"},
        {"modelName":"padded                                                            ","taskType":"asr  ",
         "aiFramework":"ONNX                                        ","license":"BSD   "}]})");
    for (const int width : {40, 60, 100}) {
        SCOPED_TRACE(width);
        const PtyRun list = run_in_pty({"models", "list", "--debug", "local"}, options(), width);
        EXPECT_EQ(list.status, 0);
        expect_aligned_table(list.lines, width);
        const std::string all = [&] {
            std::string joined;
            for (const auto& line : list.lines) joined += line + "\n";
            return joined;
        }();
        // Words stay whole when the column is wide enough for them.
        for (const char* word : {"Apache-2.0", "MIT", "JAX", "PyTorch", "qwen-asr-large-v3-finetuned"}) {
            if (width == 100 || std::string(word).size() <= 3) {
                EXPECT_TRUE(contains(all, word)) << word << all;
            }
        }
        const PtyRun doctor = run_in_pty({"doctor"}, options(), width);
        EXPECT_EQ(doctor.status, 0);
        expect_aligned_table(doctor.lines, width);
        EXPECT_TRUE(doctor.cursor_visible);
    }
}

TEST_F(TerminalOutput, DownloadRowsFitEveryWidthAndLeaveNoStaleCopies) {
    for (const int width : WIDTHS) {
        SCOPED_TRACE(width);
        std::filesystem::remove_all(work / "out");
        const PtyRun run = run_in_pty(download_args(), options(), width);
        ASSERT_EQ(run.status, 0) << dump(run.lines);
        EXPECT_TRUE(run.cursor_visible);
        // Each file: its line, then exactly one row (the finished one); no
        // copy of a running row stays anywhere.
        EXPECT_EQ(count_matching(run.lines, "^下载: "), 2u) << dump(run.lines);
        EXPECT_EQ(count_matching(run.lines, "[0-9.]+ (B|KB|MB)/4 MB"), 1u) << dump(run.lines);
        EXPECT_EQ(count_matching(run.lines, "[0-9.]+ (B|KB)/200 KB"), 1u) << dump(run.lines);
        for (const auto& line : run.lines) {
            if (!std::regex_search(line, std::regex("/(4 MB|200 KB)"))) continue;
            EXPECT_LT(console::display_width(line), static_cast<size_t>(width)) << line;
            // The end of the path, which tells files apart, stays visible.
            if (width >= 40) {
                EXPECT_TRUE(contains(line, contains(line, "/4 MB") ? "tensors" : "版.bin")) << line;
            }
            if (width >= 100) {
                EXPECT_TRUE(contains(line, " in 0:00:")) << line;  // elapsed, not an estimate
            }
            if (width == 200 && contains(line, "/4 MB")) {
                EXPECT_TRUE(contains(line, LONG_PATH)) << line;
            }
        }
    }
}

// Two files: while the first waits halfway, a total row under its row says
// how many files are done of all, the bytes of both, and at widths with room
// the speed and the time left; it fits like the other rows and leaves
// nothing behind. Piped, no line is added.
TEST_F(TerminalOutput, ATotalRowUnderTheFileRowsFitsEveryWidthAndLeavesNoTrace) {
    const std::string TOTAL = "MB/4.2 MB";  // the listed 4 MB and 200 KB together
    const struct {
        int width;
        bool description, speed_and_time;
    } cases[] = {{20, false, false}, {40, true, false}, {80, true, true}, {200, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        std::filesystem::remove_all(work / "out");
        {
            std::lock_guard<std::mutex> guard(mutex);
            gate_open = false;
        }
        gated = true;
        VirtualTerminal terminal(40, c.width);
        PtyProcess process(download_args(), options(), terminal);
        const auto total_shown = [&](const VirtualTerminal& t) {
            const auto lines = t.all_lines();
            return shows_running_row(t) && !lines.empty() && contains(lines.back(), TOTAL);
        };
        ASSERT_TRUE(process.pump_until(total_shown)) << dump(terminal.all_lines());
        const std::vector<std::string> screen = terminal.all_lines();
        const std::string& total = screen.back();
        EXPECT_EQ(count_matching(screen, TOTAL), 1u) << dump(screen);
        EXPECT_LT(console::display_width(total), static_cast<size_t>(c.width)) << total;
        EXPECT_TRUE(std::regex_search(screen[screen.size() - 2], std::regex(RUNNING))) << dump(screen);
        EXPECT_EQ(contains(total, "总计 / Total 0/2"), c.description) << total;
        EXPECT_EQ(contains(total, "ETA "), c.speed_and_time) << total;
        EXPECT_FALSE(contains(total, "━") || contains(total, "╌")) << total;
        open_gate();
        ASSERT_EQ(process.finish(), 0);
        EXPECT_EQ(count_matching(terminal.all_lines(), "Total|/4.2 MB"), 0u) << dump(terminal.all_lines());
    }
    std::filesystem::remove_all(work / "out");
    const RunResult piped = run_tarvik(download_args(), options());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_FALSE(contains(piped.out, "Total")) << piped.out;
    EXPECT_FALSE(contains(piped.out, "4.2 MB")) << piped.out;
}

TEST_F(TerminalOutput, ResizeDuringTransferLeavesNoFragment) {
    gated = true;
    VirtualTerminal terminal(40, 200);
    PtyProcess process(download_args(), options(), terminal);
    ASSERT_TRUE(process.pump_until(shows_running_row)) << dump(terminal.all_lines());
    process.resize(40, 60);
    // The display redraws at the new width while the transfer waits.
    const auto redrawn = [](const VirtualTerminal& t) {
        const auto lines = t.all_lines();
        return count_matching(lines, RUNNING) == 1 && count_matching(lines, "━|╌") == 1;
    };
    EXPECT_TRUE(process.pump_until(redrawn)) << dump(terminal.all_lines());
    open_gate();
    ASSERT_EQ(process.finish(), 0);
    const auto lines = terminal.all_lines();
    // The bars left are the two finished rows'; no piece of an earlier row.
    EXPECT_EQ(count_matching(lines, "━|╌"), 2u) << dump(lines);
    EXPECT_EQ(count_matching(lines, "/4 MB"), 1u) << dump(lines);
    for (const auto& line : lines) {
        if (contains(line, "━") || contains(line, "╌")) {
            EXPECT_TRUE(contains(line, "MB/4 MB") || contains(line, "KB/200 KB")) << dump(lines);
        }
    }
    EXPECT_TRUE(terminal.cursor_visible());
}

TEST_F(TerminalOutput, ColourAndLiveRedrawFollowNoColorAndTerm) {
    const struct {
        std::map<std::string, std::string> env;
        bool live;
        bool colour;
    } cases[] = {
        {{}, true, true},
        {{{"NO_COLOR", "1"}}, true, false},
        {{{"TERM", "dumb"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "default" : c.env.begin()->first);
        std::filesystem::remove_all(work / "out");
        {
            std::lock_guard<std::mutex> guard(mutex);
            gate_open = false;
        }
        gated = c.live;
        VirtualTerminal terminal(40, 100);
        PtyProcess process(download_args(), options(c.env), terminal);
        if (c.live) {
            ASSERT_TRUE(process.pump_until(shows_running_row)) << dump(terminal.all_lines());
            EXPECT_EQ(terminal.any_styled_cell(), c.colour);
            // Halfway, done and remaining cells differ in shape, colour or not.
            EXPECT_EQ(count_matching(terminal.screen(), "━━━╌╌╌"), 1u) << dump(terminal.screen());
            open_gate();
        }
        ASSERT_EQ(process.finish(), 0);
        EXPECT_EQ(contains(process.raw(), "\x1b"), c.live) << process.raw();
        EXPECT_TRUE(terminal.cursor_visible());
        if (!c.live) {
            EXPECT_EQ(count_matching(terminal.all_lines(), "00042.safetensors: 4 MB / 4 MB \\(100%\\) .* in "), 1u)
                << dump(terminal.all_lines());
        }
    }
}

TEST_F(TerminalOutput, PipedOutputHasNoEscapeByte) {
    server.on_json("GET", api_path("/models"),
                   R"({"code":0,"data":[{"modelName":"qwen-asr","taskType":"asr","license":"MIT"}]})");
    for (const auto& args : std::vector<std::vector<std::string>>{
             download_args(), {"models", "list", "--debug", "local"}, {"doctor"}, {"models", "upload", "-h"}}) {
        const RunResult run = run_tarvik(args, options({{"TERM", "xterm-256color"}}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(contains(run.out, "\x1b")) << run.out;
        EXPECT_FALSE(contains(run.out, "\r")) << run.out;
    }
}

TEST(HelpInATerminal, WrapsAtWordBoundariesWithTheTextsExact) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    } screens[] = {
        {{"models", "upload", "-h"},
         {cli::texts::UPLOAD_HELP, cli::texts::UPLOAD_EPILOG, cli::texts::CHUNK_SIZE_HELP,
          cli::texts::REMOTE_PATH_OPTION_HELP, cli::texts::LOCAL_PATH_HELP}},
        {{"models", "download", "-h"}, {cli::texts::DOWNLOAD_HELP, cli::texts::DOWNLOAD_EPILOG, cli::texts::OUTPUT_HELP}},
        {{"models", "-h"}, {cli::texts::MODELS_HELP, cli::texts::UPLOAD_SHORT, cli::texts::DOWNLOAD_SHORT}},
    };
    TempDir home;
    for (const int width : {40, 60, 100}) {
        for (const auto& screen : screens) {
            SCOPED_TRACE(std::to_string(width) + " " + screen.args[1]);
            const PtyRun run = run_in_pty(screen.args, {.home = home.path()}, width);
            EXPECT_EQ(run.status, 0);
            // Every line the program writes fits, so the terminal never
            // breaks one on its own.
            std::string joined;
            for (size_t start = 0; start < run.raw.size();) {
                size_t end = run.raw.find('\n', start);
                if (end == std::string::npos) end = run.raw.size();
                std::string line = run.raw.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                EXPECT_LE(console::display_width(line), static_cast<size_t>(width)) << line;
                joined += line + "\n";
                start = end + 1;
            }
            for (const std::string& text : screen.texts) {
                // The text is all there, in order, only the line breaks differ.
                std::string compact, shown;
                for (const char c : text) compact += (c == ' ' || c == '\n') ? "" : std::string(1, c);
                for (const char c : joined) shown += (c == ' ' || c == '\n') ? "" : std::string(1, c);
                EXPECT_TRUE(contains(shown, compact)) << text << joined;
                // Words and option names are never split.
                std::istringstream words(text);
                for (std::string word; words >> word;) {
                    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return c > 0; });
                    if (ascii) {
                        EXPECT_TRUE(contains(joined, word)) << word << joined;
                    }
                }
            }
            // Option and command help stays in its column, never at column 0.
            bool in_list = false;
            for (const auto& line : run.lines) {
                if (line == "Options:" || line == "Positionals:" || line == "Subcommands:") {
                    in_list = true;
                } else if (line.empty()) {
                    in_list = false;
                } else if (in_list) {
                    EXPECT_EQ(line.rfind("  ", 0), 0u) << line << dump(run.lines);
                }
            }
        }
    }
}

TEST_F(TerminalOutput, HashingShowsALiveRowThatLeavesNoTrace) {
    server.on_json("POST", api_path("/upload-sessions"),
                   R"({"code":0,"data":{"sessionId":"S-7","files":[{"action":"reuse","path":"/big.bin"}]}})");
    server.on_json("POST", api_path(R"(/upload-sessions/[^/]+/complete)"),
                   R"({"code":0,"data":{"status":"done"}})");
    write_file(work / "big.bin", std::string(24 * 1048576, 'h'));
    const std::vector<std::string> args = {"models", "upload", "qwen-asr", "big.bin", "--debug", "local"};
    for (const int width : {40, 100}) {
        SCOPED_TRACE(width);
        const PtyRun run = run_in_pty(args, options(), width);
        ASSERT_EQ(run.status, 0) << dump(run.lines);
        EXPECT_TRUE(contains(run.raw, "MD5")) << "no hashing row was shown";
        // What stays is exactly what the upload prints, in its order.
        EXPECT_EQ(count_matching(run.lines, "MD5"), 0u) << dump(run.lines);
        EXPECT_EQ(count_matching(run.lines, "━|╌"), 0u) << dump(run.lines);
        const auto session = std::find(run.lines.begin(), run.lines.end(), "上传会话: S-7");
        ASSERT_NE(session, run.lines.end()) << dump(run.lines);
        ASSERT_NE(session + 1, run.lines.end());
        EXPECT_EQ(*(session + 1), "复用: /big.bin") << dump(run.lines);
        EXPECT_EQ(run.lines.back(), "}") << dump(run.lines);
        EXPECT_TRUE(run.cursor_visible);
    }
}

// Several files hashed at once show the same row and leave the same lines
// as one job does, on a terminal too.
TEST_F(TerminalOutput, ManyFilesHashedAtOnceLeaveTheLinesOfOneJob) {
    std::string reuse;
    for (int i = 0; i < 30; ++i) {
        std::string name = std::to_string(10 + i);
        name.insert(0, 1, 'f').append(".bin");
        write_file(work / "many" / name, std::string(i % 10 == 0 ? 8 * 1048576 : static_cast<size_t>(i) * 999, 'a' + i % 26));
        reuse += std::string(i == 0 ? "" : ",") + R"({"action":"reuse","path":"/many/)" + name + "\"}";
    }
    server.on_json("POST", api_path("/upload-sessions"), R"({"code":0,"data":{"sessionId":"S-7","files":[)" + reuse + "]}}");
    server.on_json("POST", api_path(R"(/upload-sessions/[^/]+/complete)"), R"({"code":0,"data":{"status":"done"}})");
    const std::vector<std::string> args = {"models", "upload", "qwen-asr", "many", "--debug", "local"};
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, std::string> declared;
    for (const std::string jobs : {"1", "8"}) {
        SCOPED_TRACE("jobs " + jobs);
        server.clear_requests();
        const PtyRun run = run_in_pty(args, options({{"TARVIK_JOBS", jobs}}), 100);
        ASSERT_EQ(run.status, 0) << dump(run.lines);
        EXPECT_TRUE(contains(run.raw, "MD5")) << "no hashing row was shown";
        EXPECT_EQ(count_matching(run.lines, "MD5"), 0u) << dump(run.lines);
        lines[jobs] = run.lines;
        ASSERT_FALSE(server.requests().empty());
        declared[jobs] = server.requests()[0].body;
    }
    EXPECT_EQ(lines["8"], lines["1"]);
    EXPECT_EQ(declared["8"], declared["1"]);
}

// A rerun hashes the targets already there before it decides what to fetch:
// the hashing shows as a live row, and only the rerun's own lines stay.
TEST_F(TerminalOutput, ARerunsHashingShowsALiveRowThatLeavesNoTrace) {
    const std::string big(24 * 1048576, 'h');
    const Json listing = Json::array({{{"filePath", "/big.bin"}, {"fileSize", big.size()}, {"contentHash", reference_md5(big)}}});
    server.on_json("GET", api_path("/models/m2/files"), Json{{"code", 0}, {"message", "ok"}, {"data", listing}}.dump());
    write_file(work.path() / "out" / "m2" / "big.bin", big);
    const std::vector<std::string> args = {"models", "download", "m2", "--output", "out", "--debug", "local"};
    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("jobs " + jobs);
        const PtyRun run = run_in_pty(args, options({{"TARVIK_JOBS", jobs}}), 100);
        ASSERT_EQ(run.status, 0) << dump(run.lines);
        EXPECT_TRUE(contains(run.raw, "MD5")) << "no hashing row was shown";
        EXPECT_EQ(count_matching(run.lines, "MD5"), 0u) << dump(run.lines);
        EXPECT_EQ(count_matching(run.lines, "━|╌"), 0u) << dump(run.lines);
        EXPECT_EQ(run.lines.back(), "保留: /big.bin -> out/m2/big.bin") << dump(run.lines);
        EXPECT_EQ(count_matching(run.lines, "/files/content"), 0u) << dump(run.lines);
        EXPECT_TRUE(run.cursor_visible);
    }
}

TEST_F(TerminalOutput, ConcurrentDownloadsLeaveTheSameLinesInTheSameOrder) {
    // The small file ends long before the slow one; with four jobs its row
    // still comes out after the slow one's, as one at a time leaves them.
    std::map<std::string, std::vector<std::string>> kept;
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("jobs " + jobs);
        std::filesystem::remove_all(work / "out");
        const PtyRun run = run_in_pty(download_args(), options({{"TARVIK_JOBS", jobs}}), 100);
        ASSERT_EQ(run.status, 0) << dump(run.lines);
        for (const auto& line : run.lines) {
            if (contains(line, "[debug]") || line.find_first_not_of(' ') == std::string::npos) continue;
            kept[jobs].push_back(contains(line, "下载: ") ? line : line.substr(0, 24));
        }
        EXPECT_EQ(count_matching(run.lines, "^下载: "), 2u) << dump(run.lines);
    }
    EXPECT_EQ(kept["4"], kept["1"]);
}

// Ctrl-C on the terminal while a file comes in: the row stays as it stopped,
// below it the failure and the hint to resume; nothing of the live display
// is left over and the prompt comes on a line of its own.
TEST_F(TerminalOutput, CtrlCLeavesTheStoppedRowTheFailureAndTheHint) {
    gated = true;
    VirtualTerminal terminal(40, 200);
    PtyProcess process(download_args(), options(), terminal);
    ASSERT_TRUE(process.pump_until(shows_running_row)) << dump(terminal.all_lines());
    process.type("\x03");
    EXPECT_EQ(process.finish(), 130) << dump(terminal.all_lines());
    const auto lines = terminal.all_lines();
    ASSERT_GE(lines.size(), 3u) << dump(lines);
    EXPECT_TRUE(std::regex_search(lines[lines.size() - 3], std::regex(RUNNING))) << dump(lines);
    // "^C" is the terminal's own echo, where its cursor stood.
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                                 std::regex(R"((\^C)?Error: Interrupted: 已中断 / stopped by SIGINT)")))
        << dump(lines);
    EXPECT_EQ(lines.back(),
              "提示 / Hint: 再次运行同一命令即可从中断处继续 / run the same command again to resume where it stopped.");
    // One row, the stopped one; the file after it never started.
    EXPECT_EQ(count_matching(lines, "━|╌"), 1u) << dump(lines);
    EXPECT_EQ(count_matching(lines, "/4 MB"), 1u) << dump(lines);
    EXPECT_EQ(count_matching(lines, "200 KB"), 0u) << dump(lines);
    EXPECT_EQ(count_matching(lines, "\x1b|\\[[0-9;]*[ABCDHJKm]"), 0u) << dump(lines);
    EXPECT_TRUE(terminal.cursor_visible());
    ASSERT_FALSE(process.raw().empty());
    EXPECT_EQ(process.raw().back(), '\n');
}
