// The one rule for a path inside a model, used by uploads and downloads alike.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tarvik/shared/model_path.hpp"

using tarvik::normalize_model_path;
using tarvik::normalize_remote_path;

TEST(NormalizeRemotePath, ModelPathRule) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"configs/config.json", "configs/config.json"},
        {"///configs/x", "configs/x"},
        {"a\\b\\c.json", "a/b/c.json"},
        {"\\\\a", "a"},
        {"dir/", "dir/"},
        {"a//b/./../c", "a//b/./../c"},
        {" \t a/b \r\n", "a/b"},
        {"\xE3\x80\x80" "a\xC2\xA0", "a"},           // ideographic space, no-break space
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},    // zero-width space is no white space
        {"/ a", " a"},                               // blanks after a leading slash stay
        {"  /a", "a"},
        {"", ""},
        {"/", ""},
        {" \\ ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_remote_path(c.input), c.expected) << "[" << c.input << "]";
}

TEST(NormalizeModelPath, BackslashesWhiteSpaceAndLeadingSlashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b", "a/b"},
        {"\\a\\b", "a/b"},
        {"///a//b/", "a//b/"},
        {"  /a  ", "a"},
        {"/ a", " a"},
        {"\xE3\x80\x80/a\xE3\x80\x80", "a"},
        {"", ""},
        {"   ", ""},
        {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_model_path(input), expected) << input;
}
