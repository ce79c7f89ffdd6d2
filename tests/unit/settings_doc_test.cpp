// The README's table of settings is the generated one: a row added to the
// setting table fails here until the README lists it.
#include <gtest/gtest.h>

#include "docgen/settings_doc.hpp"
#include "support/run_binary.hpp"

using testing_support::read_file;

TEST(SettingsDoc, ReadmeListsExactlyTheSettingTable) {
    const std::string readme = read_file(TARVIK_README);
    // Both markers must stand in the README to the letter, line break included. Because the break
    // belongs to the marker, the table begins right after it.
    const std::string open = "<!-- settings table: the output of \"tarvik_docgen settings FILE\"; a unit test checks it -->\n";
    const std::string close = "<!-- end of settings table -->\n";
    const size_t start = readme.find(open);
    ASSERT_NE(start, std::string::npos) << "README.md has no marked table of settings";
    // The search starts at the opening marker, so the end found cannot lie before it. If open were
    // 10 long, start 100 and end 150, the table would be the 40 characters from 110.
    const size_t end = readme.find(close, start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(start + open.size(), end - start - open.size()), docgen::settings_markdown_table())
        << "regenerate it with: build/src/docgen/tarvik_docgen settings /dev/stdout";
}

// Each text ends where the description column begins, so descriptions can be reworded freely. A
// required setting shows no default, ca_bundle shows its default in words, and jobs shows the
// value itself.
TEST(SettingsDoc, RowsSayWhatEachSettingAccepts) {
    const std::string table = docgen::settings_markdown_table();
    EXPECT_NE(table.find("| `apikey` | `TARVIK_API_KEY` | any text, not empty | none (required) | "),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("| `ca_bundle` | `TARVIK_CA_BUNDLE` | the path of a PEM file of CA certificates | "
                         "the system's CA certificates | "),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("| `jobs` | `TARVIK_JOBS` | a whole number from 1 to 32 | 1 | "), std::string::npos)
        << table;
}
