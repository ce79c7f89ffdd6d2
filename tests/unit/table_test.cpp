/*
 * Checks that a printed table stays aligned, fits the width it is given and treats cell text
 * literally unless told otherwise. render_table returns the whole table as one text; lines_of cuts
 * it into lines, and border_columns finds where the vertical borders stand. Everything is measured
 * in terminal columns and not in bytes, because Chinese characters take two columns each.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "console/table.hpp"
#include "console/text_layout.hpp"
#include "console/text_safety.hpp"

using namespace console;

namespace {

// getline drops the line breaks and adds no empty line after the last one, so the number of lines
// is exact.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Columns at which a line has a vertical border or a junction.
std::set<size_t> border_columns(const std::string& line) {
    // The same column edge is drawn with other characters in the top, heading, body and bottom
    // lines. Plain horizontal strokes are left out, since they mark no edge.
    static const std::set<std::string> borders = {"┏", "┳", "┓", "┃", "┡", "╇", "┩", "│", "└", "┴", "┘"};
    std::set<size_t> at;
    size_t column = 0;
    for (const Cluster& c : clusters(line)) {
        if (borders.count(std::string(c.text)) > 0) at.insert(column);
        // Adding the width and not 1 keeps the position right after wide text: a Chinese character
        // moves it by 2.
        column += c.width;
    }
    return at;
}

}  // namespace

TEST(Table, WrapsCellsInsideTheirColumnsWhenWiderThanTheTerminal) {
    Table table;
    table.title = "CLI Doctor / CLI 自检";
    table.columns = {"模型名称", "任务类型", "License"};
    table.rows = {{"qwen-asr-large-v3-finetuned-chinese", "automatic speech recognition 语音识别", "Apache-2.0"},
                  {"通义千问大模型语音识别版本", "asr", Cell("[green]OK[/green]", true)}};
    const std::string natural = render_table(table, false);
    for (const size_t width : {40, 60}) {
        const std::string out = render_table(table, false, width);
        const auto lines = lines_of(out);
        const auto borders = border_columns(lines[1]);
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(display_width(lines[i]), display_width(lines[1])) << out;
            EXPECT_LE(display_width(lines[i]), width) << out;
            EXPECT_EQ(border_columns(lines[i]), borders) << lines[i];
        }
        // Only words of at most 10 columns are looked for: Apache-2.0 is exactly 10, while
        // recognition has 11 and may be cut.
        for (const char* word : {"qwen-asr-large-v3-finetuned-chinese", "automatic", "speech", "recognition",
                                 "Apache-2.0", "OK"}) {
            // Words stay whole where the column allows it.
            if (display_width(word) <= 10) {
                EXPECT_NE(out.find(word), std::string::npos) << word << out;
            }
        }
    }
    // Wide enough, or without a limit (piped), the table is unchanged.
    EXPECT_EQ(render_table(table, false, 200), natural);
    // The title, the top border, the heading, the line under it, two rows and the bottom border.
    EXPECT_EQ(lines_of(natural).size(), 7u);
}

// The first column is 8 wide, for both 模型名称 and qwen-asr, and a space on each side makes 10
// strokes; License makes 9. With three borders the table is 22 wide, so the title of 4 is centred
// by (22 - 4) / 2 = 9 spaces. The empty cell is padded like any other.
TEST(Table, ColumnsAlignForCjkText) {
    Table table;
    table.title = "标题";
    table.columns = {"模型名称", "License"};
    table.rows = {{"qwen-asr", "MIT"}, {"通义", ""}};
    const std::string out = render_table(table, false);
    EXPECT_EQ(out,
              "         标题\n"
              "┏━━━━━━━━━━┳━━━━━━━━━┓\n"
              "┃ 模型名称 ┃ License ┃\n"
              "┡━━━━━━━━━━╇━━━━━━━━━┩\n"
              "│ qwen-asr │ MIT     │\n"
              "│ 通义     │         │\n"
              "└──────────┴─────────┘\n");
}

// The second argument of Cell marks the text as markup. Tags that are applied take no width: the
// second column is 2 wide because of ok, so x gets one space of padding. An ESC in the data is
// shown as text.
TEST(Table, CellsAreLiteralUnlessMarkedAsMarkup) {
    Table table;
    table.columns = {"a", "b"};
    table.rows = {{Cell("[red]x[/red]"), Cell("[red]x[/red]", true)}, {Cell("\x1b[2J"), Cell("ok")}};
    const std::string plain = render_table(table, false);
    EXPECT_NE(plain.find("│ [red]x[/red] │ x  │"), std::string::npos) << plain;
    EXPECT_NE(plain.find("\\x1b[2J"), std::string::npos);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    const std::string coloured = render_table(table, true);
    // With colour on, the marked cell gives a real colour sequence.
    EXPECT_NE(coloured.find("\x1b[31mx\x1b[0m"), std::string::npos);
}
