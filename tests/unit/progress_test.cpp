#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "console/progress.hpp"
#include "console/text_safety.hpp"

using namespace console;

namespace {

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
    EXPECT_NE(text.find("weights/模型.bin: 2.0 kB / 2.0 kB (100%)"), std::string::npos) << text;
    EXPECT_NE(text.find("config.json: 10 B / 1.0 kB (1%)"), std::string::npos) << text;
    EXPECT_NE(text.find("stream: 5 B"), std::string::npos) << text;
    // Each row's final state appears once.
    EXPECT_EQ(text.find("config.json"), text.rfind("config.json"));
}

TEST(Progress, TerminalDisplayRedrawsBelowPrintedLines) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{true, false, 60});
    Progress progress(out);
    const int task = progress.add_task("a\x1b[2Jb.bin", 100);
    out.print("上传会话: 42");
    progress.advance(task, 50);
    progress.stop();
    const std::string text = contents(sink);
    std::fclose(sink);
    // The line printed while live sits above the bar, which is erased and drawn again.
    EXPECT_NE(text.find("\x1b[1A\x1b[2K"), std::string::npos);
    EXPECT_NE(text.find("上传会话: 42\n"), std::string::npos);
    // A description never carries a raw escape sequence to the terminal.
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(display_width(text.substr(start, end - start)), 60u + 12u);  // erase sequences included
    }
}

TEST(ByteFormatting, UnitsAndDurations) {
    EXPECT_EQ(format_bytes(0), "0 B");
    EXPECT_EQ(format_bytes(999), "999 B");
    EXPECT_EQ(format_bytes(1500), "1.5 kB");
    EXPECT_EQ(format_bytes(2.5e9), "2.5 GB");
    EXPECT_EQ(format_duration(0), "0:00:00");
    EXPECT_EQ(format_duration(3725), "1:02:05");
    EXPECT_EQ(format_duration(-1), "-:--:--");
    EXPECT_EQ(format_duration(1e20), "-:--:--");  // a trickle against a huge declared size
    EXPECT_EQ(format_duration(NAN), "-:--:--");
}

TEST(Progress, HeldBytesDoNotCountTowardsSpeed) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, TerminalInfo{false, false, 80});
    {
        Progress progress(out);
        const int task = progress.add_task("held.bin", 3000000);
        progress.advance(task, 3000000, /*transferred=*/false);
    }
    const std::string text = contents(sink);
    std::fclose(sink);
    EXPECT_NE(text.find("held.bin: 3.0 MB / 3.0 MB (100%) 0 B/s"), std::string::npos) << text;
}
