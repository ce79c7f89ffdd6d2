// The table of settings: its checkers, its refusal message, and rows that
// the readers and the generated documents can rely on.
#include <gtest/gtest.h>

#include <set>

#include "tarvik/shared/errors.hpp"
#include "tarvik/config/setting_table.hpp"

using namespace tarvik::config;

// Each row goes through two calls that must agree: whole_number gives the number or nullopt, and
// accepts says yes just where a number came back. A change to one that the other does not follow
// fails here.
TEST(SettingTable, JobsAcceptsDecimalDigitsFromOneToThirtyTwoOnly) {
    struct Case {
        std::string value;
        std::optional<int> number;  // nullopt: refused
    };
    // The rows step over both ends of the range: 1 and 32 pass, 0 and 33 do not. The whole text
    // has to be digits, so "1e1" is neither 10 nor a 1 with a tail. Length counts too: "000000032"
    // is read as 32, while "0000000001" is refused although its value would be 1.
    const Case cases[] = {
        {"1", 1},
        {"32", 32},
        {"8", 8},
        {"04", 4},                   // leading zeros are still decimal
        {"000000032", 32},           // nine digits
        {"0", std::nullopt},
        {"33", std::nullopt},
        {"100", std::nullopt},
        {"0000000001", std::nullopt},  // ten digits: longer than any bound
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"four", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"+4", std::nullopt},
        {"-1", std::nullopt},
        {"4.0", std::nullopt},
        {"0x4", std::nullopt},
        {"1e1", std::nullopt},
        {"\xEF\xBC\x94", std::nullopt},  // a full-width digit
    };
    const ValueRule& rule = setting("jobs").rule;
    for (const Case& c : cases) {
        // Optionals are compared, so a refused value must come back as nullopt; a 0 or a partly
        // read number would not match.
        EXPECT_EQ(rule.whole_number(c.value), c.number) << "'" << c.value << "'";
        EXPECT_EQ(rule.accepts(c.value), c.number.has_value()) << "'" << c.value << "'";
    }
    EXPECT_EQ(rule.allowed(), "a whole number from 1 to 32");
}

// Seconds without an upper bound: a number too large for the table's
// integers is as good as no limit, not a refusal.
TEST(SettingTable, StallTimeoutAcceptsWholeSecondsFromOneWithoutUpperBound) {
    struct Case {
        std::string value;
        std::optional<int> seconds;  // nullopt: refused
    };
    // Unlike jobs, this rule does not refuse by length: "0000000000030" has thirteen digits and
    // gives 30. "2147483647" and twenty nines both give NO_MAX, so a caller cannot tell the two
    // apart. The lower bound still holds, and ten zeros are refused because their value is 0.
    const Case cases[] = {
        {"1", 1},
        {"300", 300},
        {"007", 7},
        {"86400", 86400},
        {"999999999", 999999999},
        {"0000000000030", 30},  // leading zeros do not count towards any bound
        {"2147483647", ValueRule::NO_MAX},
        {"99999999999999999999", ValueRule::NO_MAX},
        {"0", std::nullopt},
        {"0000000000", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"30s", std::nullopt},
        {" 30", std::nullopt},
        {"none", std::nullopt},
    };
    const ValueRule& rule = setting("stall_timeout").rule;
    for (const Case& c : cases) {
        EXPECT_EQ(rule.whole_number(c.value), c.seconds) << "'" << c.value << "'";
        EXPECT_EQ(rule.accepts(c.value), c.seconds.has_value()) << "'" << c.value << "'";
    }
    EXPECT_EQ(rule.allowed(), "a whole number, at least 1");
}

// The empty string passes this rule, so the refusal of an empty key cannot come from here;
// SettingValues::api_key() makes that check itself.
TEST(SettingTable, TextRuleAcceptsAnyValue) {
    const ValueRule& rule = setting("apikey").rule;
    for (const char* value : {"", "k", " spaced value ", "a=b#c", "\"quoted\""}) {
        EXPECT_TRUE(rule.accepts(value)) << value;
    }
    EXPECT_EQ(rule.allowed(), "any text");
}

// The rule looks at the text alone: a path passes whether or not such a file exists. Opening the
// bundle and looking for certificates is left to SettingValues::ca_bundle().
TEST(SettingTable, FilePathRuleAcceptsAnyNonEmptyPath) {
    const ValueRule& rule = setting("ca_bundle").rule;
    for (const char* value : {"/etc/ssl/company.pem", "relative.pem", " spaced "}) EXPECT_TRUE(rule.accepts(value));
    EXPECT_FALSE(rule.accepts(""));
    EXPECT_EQ(rule.allowed(), "the path of a PEM file of CA certificates");
}

TEST(SettingTable, RecordPathRuleAcceptsAnyNonEmptyPathOrADash) {
    const ValueRule& rule = setting("events").rule;
    for (const char* value : {"/var/log/run.jsonl", "run.jsonl", "-"}) EXPECT_TRUE(rule.accepts(value));
    EXPECT_FALSE(rule.accepts(""));
    EXPECT_EQ(rule.allowed(), "the path of a file to append to, or - for standard error");
}

// Both keys must behave alike, so each value is tried on both rows.
TEST(SettingTable, PatternRulesAcceptWellFormedCommaSeparatedGlobs) {
    for (const char* key : {"include", "exclude"}) {
        const ValueRule& rule = setting(key).rule;
        // An empty list and empty entries are fine, as " , " shows, and so are spaces around the
        // commas.
        for (const char* value : {"", "*.safetensors", "*.json, onnx/ ,**/q4/*", "model-[0-9].bin", " , "}) {
            EXPECT_TRUE(rule.accepts(value)) << key << " '" << value << "'";
        }
        // An unclosed bracket, a bare "/" and a backslash with nothing after it are refused. One
        // bad entry refuses the whole value: "*.bin,/" fails although its first pattern is good.
        for (const char* value : {"model-[0-9.bin", "*.bin,/", "a\\"}) {
            EXPECT_FALSE(rule.accepts(value)) << key << " '" << value << "'";
        }
        EXPECT_EQ(rule.allowed(), "comma-separated path patterns (*, **, ?, [...])");
    }
}

// k, M and G are powers of 1000, and Ki, Mi and Gi powers of 1024: "64Ki" is 64 * 1024 = 65536.
// Case matters, so "50K" and "50m" are refused. A fraction needs digits on both sides of the point
// and must come to at least one byte: "0.5k" is 500, while "0.5" is refused.
TEST(SettingTable, RateCapIsBytesPerSecondWithDecimalOrBinaryUnits) {
    const struct {
        std::string value;
        // 64 bits are needed here: "2Gi" is 2147483648, one more than a 32-bit int holds.
        std::optional<int64_t> rate;  // nullopt: refused
    } cases[] = {
        {"1", 1},
        {"800k", 800'000},
        {"50M", 50'000'000},
        {"1.5G", 1'500'000'000},
        {"64Ki", 65'536},
        {"10Mi", 10'485'760},
        {"2Gi", 2'147'483'648},
        {"0.5k", 500},
        {"0", std::nullopt},
        {"0.5", std::nullopt},  // under one byte per second
        {"", std::nullopt},
        {"k", std::nullopt},
        {"50MB", std::nullopt},
        {"50m", std::nullopt},
        {"50K", std::nullopt},
        {"50 M", std::nullopt},
        {" 50M", std::nullopt},
        {"-1M", std::nullopt},
        {"+1M", std::nullopt},
        {"1e6", std::nullopt},
        {".5M", std::nullopt},
        {"5.M", std::nullopt},
        {"1.2.3M", std::nullopt},
        {"5000000000G", std::nullopt},  // beyond what a byte count holds
    };
    const ValueRule& rule = setting("max_rate").rule;
    for (const auto& c : cases) {
        // byte_rate is called without a row, while accepts goes through the max_rate row. Checking
        // both ties the row to this parser.
        EXPECT_EQ(ValueRule::byte_rate(c.value), c.rate) << "'" << c.value << "'";
        EXPECT_EQ(rule.accepts(c.value), c.rate.has_value()) << "'" << c.value << "'";
    }
}

TEST(SettingTable, RefusalNamesTheQuotedValueItsSourceAndWhatIsAllowed) {
    struct Case {
        std::string value, source, message;
    };
    // An empty value is still shown, as a pair of quotes. In the last row the quote and the
    // backslash each gain a backslash, and the ESC and DEL bytes become \x1b and \x7f as plain
    // text, so a value cannot send a control sequence to the terminal through its own refusal.
    const Case cases[] = {
        {"abc", "the environment variable TARVIK_JOBS",
         "并发传输数无效 / invalid number of concurrent transfers: \"abc\" from the environment variable "
         "TARVIK_JOBS; allowed: a whole number from 1 to 32"},
        {"", "'jobs' in /h/.ZAVR/server.conf",
         "并发传输数无效 / invalid number of concurrent transfers: \"\" from 'jobs' in /h/.ZAVR/server.conf; "
         "allowed: a whole number from 1 to 32"},
        {"a\"b\\c\x1b[2J\x7f", "x",
         "并发传输数无效 / invalid number of concurrent transfers: \"a\\\"b\\\\c\\x1b[2J\\x7f\" from x; "
         "allowed: a whole number from 1 to 32"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_message(setting("jobs"), c.value, c.source), c.message);
}

TEST(SettingTable, RowsAreCompleteAndTheirDefaultsAccepted) {
    // The sets hold views, not copies, so the text behind row.key and row.variable has to outlive
    // the loop; keys is read again after it.
    std::set<std::string_view> keys;
    std::set<std::string_view> variables;
    for (const Setting& row : SETTINGS()) {
        // insert reports false in second when the key is already there, which is how a repeated
        // row is caught.
        EXPECT_TRUE(keys.insert(row.key).second) << "twice: " << row.key;
        EXPECT_FALSE(row.key.empty());
        EXPECT_EQ(row.key.find_first_of(" =#"), std::string_view::npos) << row.key;
        // A row may have no variable. Such rows stay out of the set, or two of them would count as
        // a repeat.
        if (!row.variable.empty()) {
            EXPECT_TRUE(variables.insert(row.variable).second) << "twice: " << row.variable;
            // rfind with position 0 can match only at the start, so this is a test for the prefix.
            EXPECT_EQ(row.variable.rfind("TARVIK_", 0), 0u) << row.variable;
        }
        // English, then Chinese, on one line.
        EXPECT_NE(row.description.find(" / "), std::string_view::npos) << row.key;
        EXPECT_EQ(row.description.find('\n'), std::string_view::npos) << row.key;
        EXPECT_NE(row.refusal.find(" / "), std::string_view::npos) << row.key;
        // A default has to be usable or absent. The default "1" of jobs must pass its own rule.
        // The default of stall_timeout is "", which its rule refuses, so that row passes only
        // because it tells its default in words; events is in the same position.
        if (row.required) {
            EXPECT_TRUE(row.default_value.empty()) << row.key;
        } else if (!row.default_text.empty()) {
            // A default told in words means "not given" (ca_bundle: the system's roots).
            EXPECT_TRUE(row.default_value.empty()) << row.key;
        } else {
            EXPECT_TRUE(row.rule.accepts(row.default_value)) << row.key << " default " << row.default_value;
        }
    }
    // The sets must be equal, so a row added to the table or taken out of it fails here until this
    // list follows. Order does not matter.
    EXPECT_EQ(keys, (std::set<std::string_view>{"apikey", "jobs", "retries", "stall_timeout", "ca_bundle",
                                                "progress_interval", "events", "include", "exclude", "max_rate"}));
    EXPECT_TRUE(setting("apikey").required);
    EXPECT_EQ(setting("apikey").variable, "TARVIK_API_KEY");
    EXPECT_EQ(setting("ca_bundle").variable, "TARVIK_CA_BUNDLE");
    EXPECT_FALSE(setting("ca_bundle").required);
    EXPECT_EQ(setting("jobs").variable, "TARVIK_JOBS");
    EXPECT_EQ(setting("jobs").default_value, "1");
    // Unset, every request goes once.
    EXPECT_EQ(setting("retries").variable, "TARVIK_RETRIES");
    EXPECT_EQ(setting("retries").default_value, "0");
    // Unset, a transfer has no stall limit.
    EXPECT_EQ(setting("stall_timeout").variable, "TARVIK_STALL_TIMEOUT");
    EXPECT_EQ(setting("stall_timeout").default_value, "");
    // Unset, piped status lines come every 10 s and no record is written.
    EXPECT_EQ(setting("progress_interval").variable, "TARVIK_PROGRESS_INTERVAL");
    EXPECT_EQ(setting("progress_interval").default_value, "10");
    EXPECT_EQ(setting("events").variable, "TARVIK_EVENTS");
    EXPECT_EQ(setting("events").default_value, "");
    // An unknown key brings InternalError, not the InvalidValueError of a refused value, so code
    // that catches the latter does not take a misspelt key for bad input.
    EXPECT_THROW(setting("retries-that-do-not-exist"), tarvik::InternalError);
}
