// How the generators write text into roff and into shell scripts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "docgen/roff.hpp"
#include "docgen/shell_words.hpp"

namespace {

struct RoffCase {
    const char* text;
    const char* roff;
};

}  // namespace

TEST(RoffText, EscapesWhatRoffWouldReadAndLetsChineseBreakOutsidePunctuation) {
    const RoffCase cases[] = {
        {"--chunk-size", "\\-\\-chunk\\-size"},
        {"a\\b", "a\\eb"},
        {".ZAVR starts a line", "\\&.ZAVR starts a line"},
        {"'quoted", "\\&'quoted"},
        {"inner . and ' stay", "inner . and ' stay"},
        // A break point between wide characters, none at the end.
        {"模型", "模\\:型"},
        // Never before closing punctuation, nor after an opening bracket.
        {"查询、查看。", "查\\:询、\\:查\\:看。"},
        {"模型（64 MiB）", "模\\:型\\:（64 MiB）"},
        {"Model name. 模型名称。", "Model name. 模\\:型\\:名\\:称。"},
    };
    for (const RoffCase& c : cases) {
        EXPECT_EQ(docgen::roff_text(c.text), c.roff) << c.text;
    }
}

TEST(RoffText, QuotesMacroArgumentsWithTheirDoubleQuotesEscaped) {
    EXPECT_EQ(docgen::roff_argument("tarvik models list [OPTIONS]"), "\"tarvik models list [OPTIONS]\"");
    EXPECT_EQ(docgen::roff_argument("say \"hi\""), "\"say \\(dqhi\\(dq\"");
}

TEST(ShellWords, OnlyPlainNamesGoUnquotedIntoAScript) {
    for (const char* name : {"models", "delete-path", "--chunk-size", "-c", "tarvik__models"}) {
        EXPECT_EQ(docgen::plain_word(name), name);
    }
    for (const char* name : {"", "two words", "x;rm", "$(id)", "a'b", "ü"}) {
        EXPECT_THROW(docgen::plain_word(name), std::logic_error) << name;
    }
    EXPECT_EQ(docgen::single_quoted("it's"), "'it'\\''s'");
}
