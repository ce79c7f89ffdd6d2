/*
 * Sends marked-up text, literal text and a trace line through a Console that writes to a temporary
 * file, then reads the bytes back: markup tags vanish, literal brackets stay, and a raw escape
 * byte comes out as visible \x1b.
 */
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "console/text_safety.hpp"

using namespace console;

TEST(ConsoleOutput, PipedOutputCarriesNoEscapeCodes) {
    std::FILE* sink = std::tmpfile();
    Console out(sink, detect_terminal(sink));
    EXPECT_FALSE(out.terminal().is_terminal);
    out.print("[red]上传失败 / Upload failed:[/red] done");
    out.print_text("[red]literal[/red] \x1b[2J");
    out.print_trace("[debug] GET http://h/x\x1b");
    std::rewind(sink);
    char buffer[512] = {0};
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, sink);
    std::fclose(sink);
    EXPECT_EQ(std::string(buffer, got),
              "上传失败 / Upload failed: done\n"
              "[red]literal[/red] \\x1b[2J\n"
              "[debug] GET http://h/x\\x1b\n");
}
