/*
 * Checks how text is shortened and wrapped to a width counted in terminal columns, where a CJK
 * character takes two; results are also measured with display_width.
 */
#include <gtest/gtest.h>

#include "console/text_layout.hpp"
#include "console/text_safety.hpp"

using namespace console;

// At 11 columns "模…部分.bin" fits exactly: 2 + 1 + 4 + 4. At 10 the result is only 9 wide, because
// half a character cannot be shown.
TEST(TextLayout, ElideMiddleKeepsTheEndAndNeverSplitsACharacter) {
    const struct {
        const char* text;
        size_t columns;
        const char* expected;
    } cases[] = {
        {"short.bin", 20, "short.bin"},
        {"weights/shards/model-00001.bin", 16, "weigh…-00001.bin"},
        {"模型/权重/第一部分.bin", 11, "模…部分.bin"},
        {"模型/权重/第一部分.bin", 10, "模…分.bin"},
        {"abc", 1, "…"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        const std::string out = elide_middle(c.text, c.columns);
        EXPECT_EQ(out, c.expected) << c.text << " @" << c.columns;
        EXPECT_LE(display_width(out), c.columns);
    }
}

// In the bracket row "默认值（" would fit, 8 of 9 columns, but an opening bracket may not end a line
// and moves down with "64". A word wider than the line is cut at the width.
TEST(TextLayout, WrapBreaksAtSpacesAndBetweenCjkCharacters) {
    const struct {
        const char* text;
        size_t columns;
        std::vector<std::string> lines;
    } cases[] = {
        {"Upload one file or a directory", 12, {"Upload one", "file or a", "directory"}},
        {"不要写成 --model-name 或", 16, {"不要写成", "--model-name 或"}},
        {"支持断点续传到文件", 8, {"支持断点", "续传到文", "件"}},
        // Closing punctuation never starts a line, opening never ends one.
        {"默认值（64 MiB）。下一句", 9, {"默认值", "（64", "MiB）。下", "一句"}},
        {"a verylongoptionname", 8, {"a", "verylong", "optionna", "me"}},
        {"  indented text", 10, {"  indented", "text"}},
        {"", 10, {""}},
        // Spaces a cell ends in stay inside its width, never past its border.
        {"abc   ", 4, {"abc"}},
        {"ab", 4, {"ab"}},
        {"ab  ", 4, {"ab  "}},
        {"ab cd    ", 5, {"ab cd"}},
    };
    for (const auto& c : cases) {
        const auto lines = wrap_text(c.text, c.columns);
        EXPECT_EQ(lines, c.lines) << c.text << " @" << c.columns;
        for (const auto& line : lines) EXPECT_LE(display_width(line), c.columns) << line;
    }
}
