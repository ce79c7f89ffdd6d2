// One rule decides which characters are unsafe for the terminal, and every
// output path (plain text, markup, JSON, table cells) follows it.
#include <gtest/gtest.h>

#include <string>

#include "console/json_print.hpp"
#include "console/markup.hpp"
#include "console/table.hpp"
#include "console/text_safety.hpp"

using namespace console;

namespace {

// Encodes one code point as UTF-8: the first byte carries the length and the top bits, and each
// further byte six bits. U+2028 takes the three-byte branch and gives E2 80 A8, the bytes written
// out by hand in a test below.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Compares bytes, not what is seen: an escaped character is spelt in ASCII, so its own bytes are
// no longer found.
bool shows_raw(const std::string& printed, const std::string& character) {
    return printed.find(character) != std::string::npos;
}

}  // namespace

TEST(TerminalSafety, TheRuleNamesLineBreaksControlsAndBidiMarks) {
    // The values sit at the edges of the ranges: U+2028 and U+202E are unsafe, while their
    // neighbours U+2027 and U+202F are not.
    for (const char32_t c : {0x00u, 0x0Au, 0x0Du, 0x1Bu, 0x7Fu, 0x85u, 0x9Bu, 0x2028u, 0x2029u, 0x061Cu, 0x200Eu,
                             0x200Fu, 0x202Au, 0x202Eu, 0x2066u, 0x2069u}) {
        EXPECT_TRUE(is_unsafe_for_terminal(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (const char32_t c : {0x20u, 0x41u, 0xA0u, 0xE9u, 0x200Bu, 0x2027u, 0x202Fu, 0x6A21u, 0x1F600u}) {
        EXPECT_FALSE(is_unsafe_for_terminal(c)) << std::hex << static_cast<unsigned>(c);
    }
}

// For every character of the first planes: each printer shows it raw exactly
// when the rule calls it safe. JSON's own escapes (quote, backslash) aside.
TEST(TerminalSafety, EveryPrinterFollowsTheOneRule) {
    for (char32_t c = 0; c < 0x3100; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // These change for other reasons than the rule: JSON escapes the first two, and '[' opens
        // a tag in markup.
        if (c == '"' || c == '\\' || c == '[') continue;
        const std::string character = utf8(c);
        // The letters keep the character away from both ends, where a layout may drop spaces.
        const std::string text = "a" + character + "b";
        const bool safe = !is_unsafe_for_terminal(c);
        const auto where = [c] { return ::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c); };

        EXPECT_EQ(shows_raw(escape_controls(text), character), safe) << where();
        EXPECT_EQ(shows_raw(render_markup(escape_markup(text), false), character), safe) << where();
        EXPECT_EQ(shows_raw(render_json(nlohmann::ordered_json(text), false), character), safe) << where();
        if (c == '\n' || c == ' ') continue;  // the layouts below use them themselves
        // Here the text is a key of the object, not a value, since keys have to follow the rule as
        // well.
        EXPECT_EQ(shows_raw(render_json(nlohmann::ordered_json{{text, 1}}, false), character), safe) << where();
        Table table;
        table.columns = {"h"};
        table.rows = {{Cell(text)}};
        EXPECT_EQ(shows_raw(render_table(table, false), character), safe) << where();
    }
}

// Text from outside printed literally stays on its line, whichever printer.
TEST(TerminalSafety, LiteralTextCannotStartALine) {
    const std::string forged = "ok\nError: forged\r\xE2\x80\xA8x\xE2\x80\xA9y";
    // Markup and JSON are printed with colour on here, so the codes added for colour must not
    // bring in a line break either.
    for (const std::string& printed :
         {escape_controls(forged), render_markup("[red]" + escape_markup(forged) + "[/red]", true),
          render_json(nlohmann::ordered_json(forged), true)}) {
        EXPECT_EQ(printed.find('\n'), std::string::npos) << printed;
        EXPECT_EQ(printed.find('\r'), std::string::npos) << printed;
        EXPECT_EQ(printed.find("\xE2\x80\xA8"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("\xE2\x80\xA9"), std::string::npos) << printed;
    }
    EXPECT_EQ(render_markup(escape_markup(forged), false), "ok\\nError: forged\\r\\u2028x\\u2029y");
    // Our own markup keeps its line breaks.
    EXPECT_EQ(render_markup("[dim]a[/dim]\nb", false), "a\nb");
}

TEST(TextSafety, ControlCharactersAreShownEscaped) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain 模型", "plain 模型"},
        {" ~printable ASCII!", " ~printable ASCII!"},
        {"unit\x1f", "unit\\x1f"},
        {"a\x1b[31mred", "a\\x1b[31mred"},
        {"bell\a", "bell\\x07"},
        {"line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr"},
        {"del\x7f", "del\\x7f"},
        {"c1\xC2\x9B", "c1\\u009b"},
        {"bidi\xE2\x80\xAE", "bidi\\u202e"},
        {"bad\xFF", "bad\\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out);
    // With true as the second argument line feeds stay, for text that may span lines.
    EXPECT_EQ(escape_controls("two\nlines", true), "two\nlines");
    EXPECT_EQ(render_markup("[red]x\x1b]0;title\x07[/red]", false), "x\\x1b]0;title\\x07");
}

// Width is neither bytes nor code points: "AI框架" is 2 + 4 = 6. A combining accent adds nothing to
// its letter, and an emoji with a skin tone takes two columns together, not four.
TEST(TextSafety, DisplayWidthCountsTerminalColumns) {
    const struct {
        const char* text;
        size_t width;
    } cases[] = {
        {"abc", 3}, {"模型名称", 8}, {"AI框架", 6}, {"，", 2}, {"e\xCC\x81", 1},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2}, {"", 0},
        {" ~a.bin", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}
