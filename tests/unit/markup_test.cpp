/*
 * Checks that style tags become escape sequences with colour and vanish without it, while unknown
 * tags and plain brackets stay. The second test feeds escape_markup's result to render_markup,
 * which must give back the original text.
 */
#include <gtest/gtest.h>

#include "console/markup.hpp"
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
        // The closing tag tests the end of the text: a lone backslash left unescaped would join
        // the bracket of [/red] and make it literal.
        EXPECT_EQ(render_markup("[red]" + escape_markup(text) + "[/red]", false), text) << text;
    }
}
