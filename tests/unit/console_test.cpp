#include <gtest/gtest.h>

#include "console/console.hpp"
#include "console/json_print.hpp"
#include "console/markup.hpp"
#include "console/table.hpp"
#include "console/text_safety.hpp"

using namespace console;

TEST(Markup, StylesRenderOnlyWithColour) {
    const struct {
        const char* markup;
        const char* plain;
        const char* coloured;
    } cases[] = {
        {"[red]失败:[/red] x", "失败: x", "\x1b[31m失败:\x1b[0m x"},
        {"[yellow]warn[/]", "warn", "\x1b[33mwarn\x1b[0m"},
        {"[dim]a[/dim]b", "ab", "\x1b[2ma\x1b[0mb"},
        {"[bold red]x[/bold red]", "x", "\x1b[1;31mx\x1b[0m"},
        {"[red]unclosed", "unclosed", "\x1b[31munclosed\x1b[0m"},
        {"[not a style] stays", "[not a style] stays", "[not a style] stays"},
        {"list[0] and [1]", "list[0] and [1]", "list[0] and [1]"},
        {"\\[red] literal", "[red] literal", "[red] literal"},
        {"back\\\\slash", "back\\slash", "back\\slash"},
        {"a\\b", "a\\b", "a\\b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_markup(c.markup, false), c.plain) << c.markup;
        EXPECT_EQ(render_markup(c.markup, true), c.coloured) << c.markup;
    }
}

TEST(Markup, EscapedTextIsPrintedLiterally) {
    for (const char* text : {"[red]x[/red]", "a\\[b", "\\", "[/]", "模型[dim]", "trailing\\"}) {
        EXPECT_EQ(render_markup(escape_markup(text), true), text) << text;
        EXPECT_EQ(render_markup("[red]" + escape_markup(text) + "[/red]", false), text) << text;
    }
}

TEST(TextSafety, ControlCharactersAreShownEscaped) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain 模型", "plain 模型"},
        {"a\x1b[31mred", "a\\x1b[31mred"},
        {"bell\a", "bell\\x07"},
        {"line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr"},
        {"del\x7f", "del\\x7f"},
        {"c1\xC2\x9B", "c1\\u009b"},
        {"bidi\xE2\x80\xAE", "bidi\\u202e"},
        {"bad\xFF", "bad\\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out);
    EXPECT_EQ(escape_controls("two\nlines", true), "two\nlines");
    EXPECT_EQ(render_markup("[red]x\x1b]0;title\x07[/red]", false), "x\\x1b]0;title\\x07");
}

TEST(TextSafety, DisplayWidthCountsTerminalColumns) {
    const struct {
        const char* text;
        size_t width;
    } cases[] = {
        {"abc", 3}, {"模型名称", 8}, {"AI框架", 6}, {"，", 2}, {"e\xCC\x81", 1},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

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

TEST(Table, CellsAreLiteralUnlessMarkedAsMarkup) {
    Table table;
    table.columns = {"a", "b"};
    table.rows = {{Cell("[red]x[/red]"), Cell("[red]x[/red]", true)}, {Cell("\x1b[2J"), Cell("ok")}};
    const std::string plain = render_table(table, false);
    EXPECT_NE(plain.find("│ [red]x[/red] │ x  │"), std::string::npos) << plain;
    EXPECT_NE(plain.find("\\x1b[2J"), std::string::npos);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    const std::string coloured = render_table(table, true);
    EXPECT_NE(coloured.find("\x1b[31mx\x1b[0m"), std::string::npos);
}

TEST(JsonPrint, TwoSpaceIndentOrderKeptNonAsciiAsIs) {
    const auto value = nlohmann::ordered_json::parse(
        R"({"z":1,"a":{"名称":"模型","list":[1,2.5,true,null],"empty":{},"none":[]},"s":"q\"\\\n\u001b\u202e"})");
    EXPECT_EQ(render_json(value, false),
              "{\n"
              "  \"z\": 1,\n"
              "  \"a\": {\n"
              "    \"名称\": \"模型\",\n"
              "    \"list\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      true,\n"
              "      null\n"
              "    ],\n"
              "    \"empty\": {},\n"
              "    \"none\": []\n"
              "  },\n"
              "  \"s\": \"q\\\"\\\\\\n\\u001b\\u202e\"\n"
              "}");
    // Whatever is printed parses back to the same value.
    EXPECT_EQ(nlohmann::ordered_json::parse(render_json(value, false)), value);
    EXPECT_EQ(render_json(nlohmann::ordered_json(), false), "null");
}

TEST(JsonPrint, ColourOnlyWhenAsked) {
    const auto value = nlohmann::ordered_json::parse(R"({"k":"v"})");
    EXPECT_EQ(render_json(value, false).find('\x1b'), std::string::npos);
    EXPECT_NE(render_json(value, true).find("\x1b["), std::string::npos);
}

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
