// Which model paths a run's include and exclude patterns take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/shared/path_filter.hpp"

using tarvik::PathFilter;
using tarvik::PathGlob;
using tarvik::parse_path_globs;

TEST(PathGlob, MatchesLikeGitignore) {
    const struct {
        std::string pattern;
        std::string path;
        bool matches;
    } cases[] = {
        // No "/": the file name at any depth.
        {"*.safetensors", "model.safetensors", true},
        {"*.safetensors", "shards/model-00001.safetensors", true},
        {"*.safetensors", "model.safetensors.index.json", false},
        {"*.bin", "weights.bin/readme.md", false},
        {"config.json", "a/b/config.json", true},
        {"config.json", "a/config.json.bak", false},
        {"*", "a/b/c", true},
        // With "/": the whole path from the top, `*` within one segment.
        {"onnx/*.onnx", "onnx/model.onnx", true},
        {"onnx/*.onnx", "onnx/sub/model.onnx", false},
        {"onnx/*.onnx", "x/onnx/model.onnx", false},
        {"/config.json", "config.json", true},
        {"/config.json", "sub/config.json", false},
        {"*/config.json", "a/config.json", true},
        {"*/config.json", "a/b/config.json", false},
        // `**` across segments.
        {"**/config.json", "config.json", true},
        {"**/config.json", "a/b/config.json", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"a/**", "a/x/y", true},
        {"a/**", "ab/x", false},
        {"**/q4/**", "gguf/q4/model.gguf", true},
        {"**/q4/**", "gguf/q40/model.gguf", false},
        {"a**b/c", "axyb/c", true},     // not a whole segment: one `*`
        {"a**b/c", "ax/yb/c", false},
        // A directory: every file below it.
        {"onnx/", "onnx/model.onnx", true},
        {"onnx/", "sub/onnx/deep/model.onnx", true},
        {"onnx/", "onnx", false},
        {"/onnx/", "sub/onnx/model.onnx", false},
        {"sub/onnx/", "sub/onnx/x/model.onnx", true},
        // `?` and sets take one character, never "/".
        {"model-0000?.bin", "model-00003.bin", true},
        {"model-0000?.bin", "model-00010.bin", false},
        {"a?b/c", "a/b/c", false},
        {"model-[0-2].bin", "model-1.bin", true},
        {"model-[0-2].bin", "model-3.bin", false},
        {"model-[!0-2].bin", "model-3.bin", true},
        {"model-[^0-2].bin", "model-0.bin", false},
        {"[]x].txt", "].txt", true},
        {"a[/]b", "a/b", false},
        {"\xE6\xA8\xA1?.bin", "\xE6\xA8\xA1\xE5\x9E\x8B.bin", true},  // one CJK character, not one byte
        {"[\xE6\xA8\xA1\xE5\x9E\x8B].bin", "\xE5\x9E\x8B.bin", true},
        // `\` takes the next character as itself; case counts.
        {"\\*.bin", "*.bin", true},
        {"\\*.bin", "a.bin", false},
        {"*.BIN", "a.bin", false},
    };
    for (const auto& c : cases) {
        const std::optional<PathGlob> glob = PathGlob::parse(c.pattern);
        ASSERT_TRUE(glob) << c.pattern;
        EXPECT_EQ(glob->matches(c.path), c.matches) << c.pattern << " on " << c.path;
    }
}

TEST(PathGlob, MalformedPatternsAreRefused) {
    for (const std::string pattern : {"", "/", "//", "model-[0-2.bin", "[!", "a\\", "[a\\"}) {
        EXPECT_FALSE(PathGlob::parse(pattern)) << pattern;
    }
}

// Each character moves a set of positions on: patterns full of `**` and
// `*` take no longer than the path is long, where a backtracking matcher
// would take exponential time on a path that almost matches.
TEST(PathGlob, ManyStarsOnALongPathStayLinear) {
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "a/";
    const std::optional<PathGlob> across = PathGlob::parse("**/**/**/**/**/**/**/**/**/**/**/**/b");
    ASSERT_TRUE(across);
    EXPECT_FALSE(across->matches(deep + "c"));
    EXPECT_TRUE(across->matches(deep + "b"));
    const std::optional<PathGlob> within = PathGlob::parse("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(within);
    EXPECT_FALSE(within->matches(std::string(5000, 'a')));
    EXPECT_TRUE(within->matches(std::string(5000, 'a') + "b"));
}

TEST(PathGlobs, CommaSeparatedList) {
    const auto globs = parse_path_globs(" *.safetensors , config.json,, ");
    ASSERT_TRUE(globs);
    EXPECT_EQ(globs->size(), 2u);
    EXPECT_TRUE(parse_path_globs("")->empty());
    EXPECT_TRUE(parse_path_globs(" , ")->empty());
    EXPECT_FALSE(parse_path_globs("*.bin,[x"));
}

TEST(PathFilter, IncludeThenExclude) {
    const PathFilter none;
    EXPECT_FALSE(none.filters());
    EXPECT_TRUE(none.takes("any/path.bin"));

    const PathFilter filter(*parse_path_globs("*.safetensors,*.json"), *parse_path_globs("**/q8/**,*.index.json"));
    EXPECT_TRUE(filter.filters());
    const struct {
        std::string path;
        bool taken;
    } cases[] = {
        {"model.safetensors", true},
        {"config.json", true},
        {"pytorch_model.bin", false},                   // no include pattern matches
        {"model.safetensors.index.json", false},        // included, then excluded
        {"gguf/q8/model.safetensors", false},
        {"gguf/q4/model.safetensors", true},
    };
    for (const auto& c : cases) EXPECT_EQ(filter.takes(c.path), c.taken) << c.path;

    const PathFilter exclude_only({}, *parse_path_globs("*.bin"));
    EXPECT_TRUE(exclude_only.takes("a.safetensors"));
    EXPECT_FALSE(exclude_only.takes("a.bin"));
}
