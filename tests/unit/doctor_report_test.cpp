/*
 * Checks how a configuration inspection is turned into the doctor report. doctor_status reduces
 * the inspection to one status, mask_secret hides the middle of the key, and diagnosis_table
 * places both among the rows shown to the user.
 */
#include <gtest/gtest.h>

#include "cli/doctor_report.hpp"

using namespace cli::doctor_report;
using tarvik::config::ConfigInspection;

// Up to eight code points are masked entirely. Longer keys show the first and last four, with one
// star for each hidden code point.
TEST(MaskSecret, KeepsLengthInCodePoints) {
    struct Case {
        const char* name;
        std::string key;
        std::string expected;
    };
    // The 14-character Chinese key gives 4 shown, 6 stars and 4 shown, although it takes 42 bytes
    // in UTF-8. The literal after \xff is split because the following "c" would otherwise be read
    // as another hex digit.
    const Case cases[] = {
        {"one character", "k", "*"},
        {"eight characters", "abcdefgh", "********"},
        {"nine characters: 4 shown, 1 hidden, 4 shown", "abcdefghi", "abcd*fghi"},
        {"twelve characters: 4 shown, 4 hidden, 4 shown", "abcdefghijkl", "abcd****ijkl"},
        {"sixteen characters", "abcdefghijklmnop", "abcd********mnop"},
        {"thirty-two characters", "0123456789abcdef0123456789abcdef", "0123************************cdef"},
        {"non-ASCII counted per code point", "密钥密钥一二三四五六七八九十", "密钥密钥******七八九十"},
        {"nine non-ASCII characters", "密钥密钥一二三四五", "密钥密钥*二三四五"},
        {"eight non-ASCII characters all masked", "密钥密钥密钥密钥", "********"},
        {"invalid bytes count one each", "ab\xff" "cdefgh", "ab\xff" "c*efgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret(c.key), c.expected) << c.name;
}

TEST(DoctorStatus, FirstRuleThatHolds) {
    ConfigInspection ok;
    EXPECT_EQ(status_text(doctor_status(ok)), "OK");
    ConfigInspection warn;
    warn.invalid_lines = {2, 5};
    EXPECT_EQ(status_text(doctor_status(warn)), "WARN");
    // The copy keeps its invalid lines, so this proves that an error outranks them.
    ConfigInspection fail = warn;
    fail.error = "配置文件中缺少非空 apikey";
    EXPECT_EQ(status_text(doctor_status(fail)), "FAIL");
}

TEST(DiagnosisTable, EightRowsAndNoKeyInClear) {
    ConfigInspection inspection;
    inspection.path = "/h/[red]x[/red]/.ZAVR/server.conf";
    inspection.exists = true;
    inspection.readable = true;
    inspection.apikey_present = true;
    // The key has 21 characters, so 21 - 8 = 13 stars are expected. Its bracket falls within the
    // four shown, so the cell must not be read as markup.
    inspection.apikey = "sk-[bold]secret-value";
    inspection.invalid_lines = {2, 5};
    const console::Table table = diagnosis_table(inspection, "DEV", "https://dev.example");
    ASSERT_EQ(table.title, "CLI Doctor / CLI 自检");
    ASSERT_EQ(table.columns, (std::vector<std::string>{"Item / 项目", "Value / 值"}));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Status / 状态", "[yellow]WARN[/yellow]"},
        {"Config file / 配置文件", inspection.path},
        {"Exists / 是否存在", "yes"},
        {"Readable / 是否可读", "yes"},
        {"Environment / 环境", "DEV"},
        {"Server / 后端地址", "https://dev.example"},
        {"API Key / API Key", "sk-[" + std::string(13, '*') + "alue"},
        {"Invalid lines / 格式异常行", "2,5"},
    };
    // Fatal on mismatch, because the loop indexes table.rows by the expected count.
    ASSERT_EQ(table.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(table.rows[i].size(), 2u);
        EXPECT_EQ(table.rows[i][0].text, expected[i].first);
        EXPECT_EQ(table.rows[i][1].text, expected[i].second) << expected[i].first;
        // Only our own status text is markup; outside text stays literal.
        EXPECT_EQ(table.rows[i][1].markup, i == 0) << expected[i].first;
    }
}
