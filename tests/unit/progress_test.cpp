#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console/progress.hpp"
#include "console/size_text.hpp"
#include "support/pty_terminal.hpp"
#include "console/text_safety.hpp"

using namespace console;

namespace {

// Returns everything written so far and leaves the position at the end of the file. The flush and
// rewind are also what allows a stream that was just written to be read.
std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
    return out;
}

}  // namespace

// Covers a finished row, an unfinished one and one without a total. The last has no percentage to
// show, so just its byte count is expected.
TEST(Progress, PipedDisplayPrintsPlainLinesOnlyAndTheFinalState) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    {
        Progress progress(out);
        const int done = progress.add_task("weights/模型.bin", 2048);
        const int open = progress.add_task("config.json", 1000);
        const int unknown = progress.add_task("stream", std::nullopt);
        out.print("复用: /a.bin");
        progress.advance(done, 1024);
        progress.advance(done, 1024);
        // 10 of 1000 bytes gives the 1% expected below; the row is still unfinished when stop
        // prints its final state.
        progress.advance(open, 10);
        progress.advance(unknown, 5);
        progress.stop();
        progress.stop();  // idempotent
    }
    const std::string text = contents(sink);
    std::fclose(sink);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find("复用: /a.bin\n"), std::string::npos);
    EXPECT_NE(text.find("weights/模型.bin: 2 KB / 2 KB (100%)"), std::string::npos) << text;
    EXPECT_NE(text.find("config.json: 10 B / 1000 B (1%)"), std::string::npos) << text;
    EXPECT_NE(text.find("stream: 5 B"), std::string::npos) << text;
    // Each row's final state appears once.
    EXPECT_EQ(text.find("config.json"), text.rfind("config.json"));
}

// To print a line while a bar is live, the display moves the cursor up one row and back to the
// first column, erases downwards, writes the line and draws the bar again. The search for
// \x1b[1A\r\x1b[J looks for exactly that step.
TEST(Progress, TerminalDisplayRedrawsBelowPrintedLines) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{true, false, 60});
    Progress progress(out);
    const int task = progress.add_task("a\x1b[2Jb.bin", 100);
    out.print("上传会话: 42");
    progress.advance(task, 50);
    // The display outlives the sink in this test, so it is stopped before the file is read and
    // closed.
    progress.stop();
    const std::string text = contents(sink);
    std::fclose(sink);
    // The line printed while live sits above the bar, which is erased and drawn again.
    EXPECT_NE(text.find("\x1b[1A\r\x1b[J"), std::string::npos);
    EXPECT_NE(text.find("上传会话: 42\n"), std::string::npos);
    // A description never carries a raw escape sequence to the terminal.
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    // Measures each stretch of text that ends in a newline; whatever follows the last newline is
    // not measured.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(display_width(text.substr(start, end - start)), 60u + 12u);  // erase sequences included
    }
}

TEST(ByteFormatting, UnitsAndDurations) {
    // The units and rounding of the detail view's file sizes.
    EXPECT_EQ(size_text(0), "0 B");
    // Whole bytes are cut, not rounded up: 999.9 stays 999.
    EXPECT_EQ(size_text(999.9), "999 B");
    EXPECT_EQ(size_text(1536), "1.5 KB");
    // At most two decimals are kept, and 1.125 prints as 1.12 rather than 1.13. Trailing zeros go,
    // as in "300 MB".
    EXPECT_EQ(size_text(1.125 * 1024), "1.12 KB");
    EXPECT_EQ(size_text(300.0 * 1048576), "300 MB");
    EXPECT_EQ(size_text(5.0 * 1073741824), "5 GB");
    EXPECT_EQ(size_text(-5), "-5 B");
    EXPECT_EQ(format_duration(0), "0:00:00");
    // 3725 seconds are 3600 + 2 * 60 + 5, hence 1:02:05.
    EXPECT_EQ(format_duration(3725), "1:02:05");
    EXPECT_EQ(format_duration(-1), "-:--:--");
    EXPECT_EQ(format_duration(1e20), "-:--:--");  // a trickle against a huge declared size
    // NaN compares false with every limit, so a simple range check would let it through to the
    // conversion.
    EXPECT_EQ(format_duration(NAN), "-:--:--");
}

TEST(Progress, HeldBytesDoNotCountTowardsSpeed) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    {
        Progress progress(out);
        const int task = progress.add_task("held.bin", 3000000);
        // 3000000 / 1048576 is about 2.861, shown as 2.86 MB. The bytes fill the row to 100%, but
        // with transferred false the speed stays at 0 B/s.
        progress.advance(task, 3000000, /*transferred=*/false);
    }
    const std::string text = contents(sink);
    std::fclose(sink);
    EXPECT_NE(text.find("held.bin: 2.86 MB / 2.86 MB (100%) 0 B/s"), std::string::npos) << text;
}

TEST(ProgressRow, NeverWiderThanTheTerminalAndDropsColumnsInOrder) {
    const std::string long_path = "weights/shards/model-00001-of-00042.safetensors";
    const RowCells row{long_path, 0.5, "150 MB/300 MB", "12.5 MB/s", "ETA 0:00:12"};
    // Wide characters and an emoji make bytes, characters and columns differ, so a layout that
    // counted anything but columns would overrun the width.
    const RowCells cjk{"权重/分片/模型参数文件-第一部分-😀-最终版.bin", 0.01, "3 MB/300 MB", "1 MB/s", "ETA 0:04:57"};
    for (const size_t width : {20, 40, 60, 100, 200}) {
        // Rows are laid out for one column less than the terminal has.
        const size_t columns = width - 1;
        for (const RowCells& r : {row, cjk}) {
            for (const bool colour : {false, true}) {
                const std::string plain = layout_row(r, columns, display_width(r.description), false);
                EXPECT_LE(display_width(plain), columns) << width << ": " << plain;
                // The end of the path, which tells files apart, stays.
                const std::string end = r.description.substr(r.description.size() - 8);
                // At width 20 the end of the path is not demanded; only the width limit above
                // applies to both rows there.
                if (width >= 40) {
                    EXPECT_NE(plain.find(end), std::string::npos) << plain;
                }
                (void)colour;
            }
        }
        // The path is plain ASCII, so its size in bytes equals its display width.
        const std::string plain = layout_row(row, columns, long_path.size(), false);
        const bool has_time = plain.find("ETA") != std::string::npos;
        const bool has_speed = plain.find("MB/s") != std::string::npos;
        const bool has_bar = plain.find("━") != std::string::npos;
        // Time goes first, then speed, then the bar.
        EXPECT_TRUE(!has_time || has_speed) << plain;
        // Each check reads as "if the first is shown, so is the second". Together they allow the
        // bar alone, the bar with speed, all three, or none.
        EXPECT_TRUE(!has_speed || has_bar) << plain;
        // With 19 columns even the sizes need not fit, but an ellipsis must show that something
        // was cut.
        EXPECT_NE(plain.find(width >= 40 ? "150 MB/300 MB" : "…"), std::string::npos) << plain;
        // From 100 columns on nothing is dropped or shortened: the time brings speed and bar with
        // it through the two checks above.
        if (width >= 100) {
            EXPECT_TRUE(has_time && plain.find(long_path) != std::string::npos) << plain;
        }
    }
}

TEST(ProgressRow, BarShowsProgressWithoutColour) {
    const std::string at_one = layout_row({"a.bin", 0.01, "1 MB/100 MB", "", ""}, 60, 5, false);
    const std::string at_half = layout_row({"a.bin", 0.5, "50 MB/100 MB", "", ""}, 60, 5, false);
    EXPECT_EQ(at_one.find("━"), std::string::npos) << at_one;  // less than one cell done
    EXPECT_NE(at_one.find("╌"), std::string::npos) << at_one;
    // The two signs side by side mark the border between the done and the open part, which has to
    // be visible without colour.
    EXPECT_NE(at_half.find("━╌"), std::string::npos) << at_half;
    EXPECT_EQ(at_half.find('\x1b'), std::string::npos);
}

TEST(ProgressRow, LinesTakenAfterTheTerminalNarrows) {
    // The count is the width divided by the columns, rounded up: 119 over 60 gives 2 and 121 gives
    // 3. Exactly 60 stays at 1, with no empty line added.
    EXPECT_EQ(screen_lines(std::string(119, 'x'), 200), 1u);
    EXPECT_EQ(screen_lines(std::string(119, 'x'), 60), 2u);
    EXPECT_EQ(screen_lines(std::string(121, 'x'), 60), 3u);
    EXPECT_EQ(screen_lines(std::string(60, 'x'), 60), 1u);
    // A wide character that does not fit the last column starts the next line.
    EXPECT_EQ(screen_lines(fmt::format("{}模", std::string(59, 'x')), 60), 2u);
}

TEST(Progress, FinishedRowsShowAverageSpeedAndElapsedTime) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    {
        Progress progress(out);
        const int task = progress.add_task("quick.bin", 300 * 1048576);
        // The elapsed time rounds to 0:00:00, yet the average speed still has to come out above
        // zero.
        progress.advance(task, 300 * 1048576);  // done within a few microseconds
    }
    const std::string text = contents(sink);
    std::fclose(sink);
    EXPECT_NE(text.find("quick.bin: 300 MB / 300 MB (100%) "), std::string::npos) << text;
    // The leading space matters: without it, a speed such as "300 B/s" would match too.
    EXPECT_EQ(text.find(" 0 B/s"), std::string::npos) << text;
    EXPECT_EQ(text.find("ETA"), std::string::npos) << text;
    EXPECT_NE(text.find(" in 0:00:00"), std::string::npos) << text;
}

TEST(Progress, ClearedRowsLeaveNothingOnTheTerminalOrInAPipe) {
    for (const bool terminal : {true, false}) {
        std::FILE* sink = std::tmpfile();
        Console out(sink, TerminalInfo{terminal, false, 60});
        {
            Progress progress(out, Progress::Finished::Cleared);
            const int row = progress.add_task("MD5", 2048);
            progress.describe(row, "MD5 1/2 weights/a.bin");
            progress.advance(row, 1024);
            progress.describe(row, "MD5 2/2 weights/b.bin");
            progress.advance(row, 1024);
            // With Finished::Cleared and discard, a pipe receives nothing at all, not even a final
            // line.
            progress.discard();
        }
        const std::string text = contents(sink);
        std::fclose(sink);
        if (terminal) {
            EXPECT_NE(text.find("MD5"), std::string::npos);  // it was shown while it ran
            // The raw bytes do contain the rows, so they are replayed on a screen of the same 60
            // columns; what counts is that nothing is left after the erasing.
            testing_support::VirtualTerminal screen(10, 60);
            screen.feed(text);
            EXPECT_TRUE(screen.all_lines().empty()) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

// The last argument of add_task is a line that appears ahead of its row, and add_line puts in a
// line with no row. Rows finish in the order fifth, second, first, but the output must follow the
// order of adding.
TEST(Progress, ListedOrderLeavesRowsAndLinesInTheOrderAddedWhateverFinishesFirst) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    {
        Progress progress(out);
        progress.keep_listed_order();
        const int first = progress.add_task("/first", 10, 0, "下载: first");
        const int second = progress.add_task("/second", 10, 0, "下载: second");
        progress.add_line("复用: third");
        const int fourth = progress.add_task("/fourth", std::nullopt, 0, "下载: fourth");
        const int fifth = progress.add_task("/fifth", 5, 0, "下载: fifth");
        // Finishes first, yet its line has to wait behind those of first and second.
        progress.advance(fifth, 5);
        progress.advance(second, 10);
        progress.end_task(fourth);
        progress.advance(first, 10);
        const int sixth = progress.add_task("/sixth", 4, 0, "下载: sixth");
        progress.advance(sixth, 1);  // still running when the display stops
        progress.stop();
    }
    const std::string text = contents(sink);
    std::fclose(sink);
    std::vector<std::string> shape;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        // Row lines start with a slash and are cut at the colon, because the sizes, speeds and
        // times after it vary from run to run. Other lines are kept whole.
        shape.push_back(line.rfind('/', 0) == 0 ? line.substr(0, line.find(':')) : line);
    }
    // As one after the other would print them: the row without a total
    // stays live until the end, like the unfinished last one.
    EXPECT_EQ(shape, (std::vector<std::string>{"下载: first", "/first", "下载: second", "/second", "复用: third",
                                               "下载: fourth", "下载: fifth", "/fifth", "下载: sixth", "/fourth",
                                               "/sixth"}))
        << text;
}

TEST(Progress, PipedStatusLinesComeEveryTenSeconds) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = start;
    Progress progress(out);
    // The display now reads the local now by reference, so each assignment in the loop moves its
    // time without any sleeping.
    progress.set_clock([&now] { return now; });
    const int task = progress.add_task("a.bin", 1000);
    const auto status_lines = [&] {
        const std::string text = contents(sink);
        // The stream was just read, so it needs a seek before the display writes to it again.
        std::fseek(sink, 0, SEEK_END);
        size_t count = 0;
        for (size_t at = text.find("a.bin: "); at != std::string::npos; at = text.find("a.bin: ", at + 1)) ++count;
        return count;
    };
    struct Step {
        double seconds;
        size_t lines;  // status lines printed so far
    };
    // The wait runs from the last line printed: 19.9 is only 9.9 seconds after the line at 10.0,
    // so nothing is added. The jump from 20.0 to 31.0 gives one line. The counts are cumulative,
    // since the file is never emptied.
    const Step steps[] = {{0.0, 0}, {9.9, 0}, {10.0, 1}, {15.0, 1}, {19.9, 1}, {20.0, 2}, {31.0, 3}};
    for (const Step& step : steps) {
        now = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(step.seconds));
        // Seven single bytes leave the row far from 1000, so no finished line gets into the count.
        progress.advance(task, 1);
        EXPECT_EQ(status_lines(), step.lines) << "at " << step.seconds << " s";
    }
    // Ends the display while the sink is still open, since progress itself is destroyed only after
    // fclose.
    progress.discard();
    std::fclose(sink);
}

TEST(Progress, PipedStatusLinesComeAtTheConsolesInterval) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    out.set_status_interval(std::chrono::seconds(3));
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = start;
    Progress progress(out);
    progress.set_clock([&now] { return now; });
    const int task = progress.add_task("a.bin", 1000);
    struct Step {
        double seconds;
        size_t lines;  // status lines printed so far
    };
    const Step steps[] = {{0.0, 0}, {2.9, 0}, {3.0, 1}, {5.9, 1}, {6.0, 2}, {10.0, 3}};
    for (const Step& step : steps) {
        now = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(step.seconds));
        progress.advance(task, 1);
        const std::string text = contents(sink);
        std::fseek(sink, 0, SEEK_END);
        size_t lines = 0;
        for (size_t at = text.find("a.bin: "); at != std::string::npos; at = text.find("a.bin: ", at + 1)) ++lines;
        EXPECT_EQ(lines, step.lines) << "at " << step.seconds << " s";
    }
    progress.discard();
    std::fclose(sink);
}

// The total counts a file done once its row completed or ended, never one
// that stopped short; its bytes are every row's, what partial files held
// included. The last frame drawn ends with it.
TEST(Progress, TheTotalRowCountsFilesDoneAndTheBytesOfEveryRow) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{true, false, 120});
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = start;
    Progress progress(out);
    progress.set_clock([&now] { return now; });
    progress.show_total(4, 4000);
    const auto last_frame_total = [&] {
        now += std::chrono::seconds(1);  // past the redraw interval
        progress.tick();
        const std::string text = contents(sink);
        std::fseek(sink, 0, SEEK_END);
        const size_t at = text.rfind("总计 / Total ");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const int filled = progress.add_task("a.bin", 1000, 200);  // 200 bytes from a partial file
    EXPECT_NE(last_frame_total().find("总计 / Total 0/4"), std::string::npos);
    progress.advance(filled, 800);
    const int ended = progress.add_task("b.bin", std::nullopt);
    progress.advance(ended, 1000);
    progress.end_task(ended);
    const int stopped = progress.add_task("c.bin", 1000);
    progress.advance(stopped, 500);
    progress.stop_task(stopped);
    const std::string total = last_frame_total();
    EXPECT_NE(total.find("总计 / Total 2/4"), std::string::npos) << total;
    EXPECT_NE(total.find("2.44 KB/3.91 KB"), std::string::npos) << "[" << total << "]";
    EXPECT_EQ(total.find("━"), std::string::npos) << total;
    progress.stop();
    std::fclose(sink);

    // Piped, or for a single file, there is no total.
    for (const auto& [info, files] : {std::pair{TerminalInfo{false, false, 120}, 4}, {TerminalInfo{true, false, 120}, 1}}) {
        std::FILE* other = std::tmpfile();
        Console console(other, info);
        Progress display(console);
        display.show_total(files, 4000);
        display.advance(display.add_task("a.bin", 1000), 1000);
        display.stop();
        EXPECT_EQ(contents(other).find("Total"), std::string::npos);
        std::fclose(other);
    }
}
