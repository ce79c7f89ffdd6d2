/*
 * Checks the steps that turn a JSON detail response into its display form. human_size turns one
 * size value into text, build_detail_file_tree turns a flat list of file elements into nested
 * nodes whose sizes have that form, and omit_json_field drops a named member at every depth.
 * format_detail_response combines them: the removal comes first, then trees replace the file
 * lists. The inputs are compared with copies taken before the call in several tests, because these
 * functions return new values and must leave their argument alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/detail_view.hpp"

using cli::detail::Json;
using namespace cli::detail;

namespace {

// The expected value is Json and not a string, because human_size gives back anything that isn't a
// size with its own type, such as null, an array or a boolean.
struct SizeCase {
    const char* name;
    Json input;
    Json expected;
};

// Builds an expected leaf. The size is given in its final display form, such as "1.5 KB", or as
// nullptr when the source element had no size.
Json file_node(const char* name, const char* path, Json size) {
    return Json{{"name", name}, {"type", "file"}, {"path", path}, {"fileSize", std::move(size)}};
}

// Children must be passed in the expected order, since arrays compare element by element.
Json dir_node(const char* name, const char* path, Json children) {
    return Json{{"name", name}, {"type", "directory"}, {"path", path}, {"children", std::move(children)}};
}

}  // namespace

TEST(HumanSize, WritesSizesForPeople) {
    const double kib = 1024.0;
    // The unit is chosen before rounding: 1048575 is below 1048576, so it stays in KB, and
    // 1023.999 then rounds to 1024. Two decimals are kept and trailing zeros of the fraction
    // dropped, so 10.5 KB but 10 KB. Exact ties go to the even digit (1.125 gives 1.12, 1.375
    // gives 1.38), while 2.675 has no exact binary form and lies just below the tie. The largest
    // unsigned value is about 2^64, and 2^64 / 2^40 = 16777216 TB.
    const SizeCase cases[] = {
        {"zero", 0, "0 B"},
        {"bytes", 999, "999 B"},
        {"fraction cut toward zero", 999.9, "999 B"},
        {"largest in bytes", 1023, "1023 B"},
        {"largest in bytes as float", 1023.99, "1023 B"},
        {"one kilobyte", 1024, "1 KB"},
        {"exact tie goes to even", 1.125 * kib, "1.12 KB"},
        {"exact tie goes to even upward", 1.375 * kib, "1.38 KB"},
        {"binary value below the decimal tie", 2.675 * kib, "2.67 KB"},
        {"one and a half", 1.5 * kib, "1.5 KB"},
        {"just under a megabyte stays in KB", 1024 * 1024 - 1, "1024 KB"},
        {"one megabyte", 1048576, "1 MB"},
        {"pi megabytes", 3.14159 * kib * kib, "3.14 MB"},
        {"five gigabytes", int64_t(5) * 1024 * 1024 * 1024, "5 GB"},
        {"one terabyte", int64_t(1) << 40, "1 TB"},
        {"no unit beyond TB", int64_t(1) << 50, "1024 TB"},
        {"largest unsigned", std::numeric_limits<uint64_t>::max(), "16777216 TB"},
        {"ten kilobytes keeps its zero", 10 * kib, "10 KB"},
        {"trailing zero of the fraction dropped", 10.5 * kib, "10.5 KB"},
        {"negative", -5, "-5 B"},
        {"negative never divided", -5000000, "-5000000 B"},
        {"negative fraction cut toward zero", -1536.7, "-1536 B"},
        {"small negative fraction is zero", -0.5, "0 B"},
        {"negative zero", -0.0, "0 B"},
        {"text in exponent form", "2.5e3", "2.44 KB"},
        {"text bytes", "512", "512 B"},
        {"text with white space and sign", " +1024\t", "1 KB"},
        {"text with leading dot", ".5", "0 B"},
        {"text negative", "-2048", "-2048 B"},
        {"text that is not a number", "abc", "abc"},
        {"hex text is not a decimal number", "0x400", "0x400"},
        {"text with unit stays", "12 KB", "12 KB"},
        {"empty text stays", "", ""},
        {"null stays null", nullptr, nullptr},
        {"array stays", Json::array({1, 2}), Json::array({1, 2})},
        {"object stays", Json{{"a", 1}}, Json{{"a", 1}}},
        // Cases we decided ourselves: not sizes, so shown as they came.
        {"boolean stays", true, true},
        {"text infinity stays", "inf", "inf"},
        {"text nan stays", "nan", "nan"},
        {"text beyond double range stays", "1e400", "1e400"},
        {"text underflow is zero", "1e-400", "0 B"},
        {"nan number stays", std::nan(""), nullptr},
        {"huge negative written in full", -1e20, "-100000000000000000000 B"},
    };
    for (const auto& c : cases) {
        const Json got = human_size(c.input);
        // NaN compares unequal even to itself, so EXPECT_EQ could not pass for this row. The
        // branch checks the type and isnan instead, and the row's expected value is not read.
        if (c.input.is_number_float() && std::isnan(c.input.get<double>())) {
            EXPECT_TRUE(got.is_number_float() && std::isnan(got.get<double>())) << c.name;
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.name << ": got " << got.dump();
    }
}

TEST(BuildDetailFileTree, WorkedExample) {
    // Inside the raw string the two backslashes are a JSON escape for one, which the tree treats
    // as a separator, so a.bin lands in weights beside b.bin. The element with an empty path and
    // name and the bare string "x" name no file and yield no node.
    const Json files = Json::parse(R"([
        {"filePath": "weights/b.bin", "fileSize": 1536, "md5": "x"},
        {"filePath": "/config.json", "fileName": "config.json", "fileSize": 1048576},
        {"path": "weights\\a.bin"},
        {"fileName": "README.md", "fileSize": "512"},
        {"filePath": "", "fileName": ""},
        "x"
    ])");
    // The directory comes first although its name sorts last. README.md precedes config.json
    // because 'R' (0x52) is a lower code point than 'c' (0x63).
    const Json expected = Json::array({
        dir_node("weights", "/weights",
                 Json::array({file_node("a.bin", "/weights/a.bin", nullptr),
                              file_node("b.bin", "/weights/b.bin", "1.5 KB")})),
        file_node("README.md", "/README.md", "512 B"),
        file_node("config.json", "/config.json", "1 MB"),
    });
    const Json before = files;
    EXPECT_EQ(build_detail_file_tree(files), expected);
    EXPECT_EQ(files, before);
}

// Each row isolates one rule for reading a path, resolving a clash between elements, or sorting
// siblings.
TEST(BuildDetailFileTree, PathRules) {
    struct Case {
        const char* name;
        const char* files;
        Json expected;
    };
    // Clashes depend on input order. The same path twice keeps the later element, so d/x ends with
    // "2 B". A file "a" followed by "a/b" stays a file and the deeper element is lost, while the
    // reverse order lets the file replace the whole directory. In "a//b" and "/a/b/" empty
    // segments vanish, so both name /a/b and the second supplies the size. A number such as 12
    // serves as a path, but 0 and false count as no path at all.
    const Case cases[] = {
        {"empty array", "[]", Json::array()},
        {"nothing usable", R"([1, null, {"fileSize": 3}, {"filePath": "///"}, {"filePath": 0, "path": false}])",
         Json::array()},
        {"empty segments dropped", R"([{"filePath": "a//b"}, {"filePath": "/a/b/", "fileSize": 1}])",
         Json::array({dir_node("a", "/a", Json::array({file_node("b", "/a/b", "1 B")}))})},
        {"dot segments are names", R"([{"filePath": "./../ /f"}])",
         Json::array({dir_node(".", "/.",
                               Json::array({dir_node("..", "/./..",
                                                     Json::array({dir_node(" ", "/./../ ",
                                                                           Json::array({file_node(
                                                                               "f", "/./../ /f", nullptr)}))}))}))})},
        {"later element replaces earlier", R"([{"filePath": "d/x", "fileSize": 1}, {"filePath": "d/x", "fileSize": 2}])",
         Json::array({dir_node("d", "/d", Json::array({file_node("x", "/d/x", "2 B")}))})},
        {"file then deeper path keeps the file only", R"([{"filePath": "a"}, {"filePath": "a/b"}])",
         Json::array({file_node("a", "/a", nullptr)})},
        {"deeper path then file: the file replaces the directory", R"([{"filePath": "a/b"}, {"filePath": "a"}])",
         Json::array({file_node("a", "/a", nullptr)})},
        {"file name names the node, the path stays",
         R"([{"filePath": "x/data.bin", "fileName": "d.bin"}, {"filePath": "x/c.bin"}])",
         Json::array({dir_node("x", "/x",
                               Json::array({file_node("c.bin", "/x/c.bin", nullptr),
                                            file_node("d.bin", "/x/data.bin", nullptr)}))})},
        {"path used when filePath is empty", R"([{"filePath": "", "path": "p/q"}])",
         Json::array({dir_node("p", "/p", Json::array({file_node("q", "/p/q", nullptr)}))})},
        {"number path taken as text", R"([{"filePath": 12}])", Json::array({file_node("12", "/12", nullptr)})},
        {"directories first, then code point order",
         R"([{"filePath": "b"}, {"filePath": "Z/x"}, {"filePath": "a/x"}, {"filePath": "é"}, {"filePath": "B"},
             {"filePath": "ab"}, {"filePath": "a.txt"}])",
         Json::array({dir_node("Z", "/Z", Json::array({file_node("x", "/Z/x", nullptr)})),
                      dir_node("a", "/a", Json::array({file_node("x", "/a/x", nullptr)})),
                      file_node("B", "/B", nullptr), file_node("a.txt", "/a.txt", nullptr),
                      file_node("ab", "/ab", nullptr), file_node("b", "/b", nullptr),
                      file_node("é", "/é", nullptr)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_detail_file_tree(Json::parse(c.files)), c.expected) << c.name;
    }
}

// Only a member name that matches exactly, case included, is removed. "ReadmeContent" stays, and
// so does the string "readmeContent" where it is a value. An object whose only member goes remains
// as {} so that array positions don't shift.
TEST(OmitJsonField, RemovesTheNameAtEveryDepthOnly) {
    const Json input = Json::parse(R"({
        "readmeContent": "top", "ReadmeContent": "kept",
        "versions": [{"readmeContent": "v", "n": 1}, [{"readmeContent": 2}]],
        "nested": {"deeper": {"readmeContent": null, "x": "readmeContent"}}
    })");
    const Json before = input;
    const Json expected = Json::parse(R"({
        "ReadmeContent": "kept",
        "versions": [{"n": 1}, [{}]],
        "nested": {"deeper": {"x": "readmeContent"}}
    })");
    const Json got = omit_json_field(input, "readmeContent");
    EXPECT_EQ(got, expected);
    // Comparing the serialized text pins the order of members as well as their values.
    EXPECT_EQ(got.dump(), expected.dump()) << "member order changed";
    EXPECT_EQ(input, before);
}

// A "files" member becomes a tree only when it holds an array. The object under current.files is
// walked instead, so the array inside it is converted and its note stays, and the string under
// other.files passes through.
TEST(FormatDetailResponse, TreesWhereverFilesArraysStand) {
    const Json input = Json::parse(R"({
        "modelName": "m", "readmeContent": "# hi",
        "files": [{"filePath": "a", "fileSize": 2048, "readmeContent": "x"}],
        "versions": [{"version": "v1", "files": [{"filePath": "b"}]}],
        "current": {"files": {"files": [{"fileName": "c"}], "note": "n"}},
        "other": {"files": "not a list"},
        "last": 1
    })");
    const Json before = input;
    const Json expected = Json::parse(R"({
        "modelName": "m",
        "files": [{"name": "a", "type": "file", "path": "/a", "fileSize": "2 KB"}],
        "versions": [{"version": "v1", "files": [{"name": "b", "type": "file", "path": "/b", "fileSize": null}]}],
        "current": {"files": {"files": [{"name": "c", "type": "file", "path": "/c", "fileSize": null}], "note": "n"}},
        "other": {"files": "not a list"},
        "last": 1
    })");
    const Json got = format_detail_response(input);
    EXPECT_EQ(got.dump(), expected.dump());
    EXPECT_EQ(input, before);
    EXPECT_EQ(format_detail_response(nullptr), nullptr);
    // The removal happens before the tree is built, also inside the members
    // the build reads.
    const Json structured = Json::parse(R"({"files": [
        {"filePath": {"readmeContent": "x"}, "fileName": "named"},
        {"filePath": {"readmeContent": "x"}},
        {"filePath": "s", "fileSize": {"readmeContent": "x", "n": 1}}]})");
    // In the first element filePath is reduced to {}, which gives no path, so fileName supplies
    // /named. The second has nothing left to name it and is dropped. In the third the size is an
    // object, which is kept as it came, less the removed member.
    EXPECT_EQ(format_detail_response(structured).dump(),
              Json::parse(R"({"files": [
                  {"name": "named", "type": "file", "path": "/named", "fileSize": null},
                  {"name": "s", "type": "file", "path": "/s", "fileSize": {"n": 1}}]})").dump());
    EXPECT_EQ(format_detail_response("text"), "text");
}
