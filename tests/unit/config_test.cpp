/*
 * Checks how server.conf is read, by writing small files into a temporary directory and comparing
 * what comes back through three routes. The parser gives the values and the numbers of malformed
 * lines, the inspection puts problems into fields of its result, and loading the key throws a
 * typed error instead. An unsearchable directory on the way makes the inspection throw as well.
 * Several tests rewrite one path again and again, so each result belongs to the write just before
 * it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/run_binary.hpp"
#include "support/unprivileged.hpp"
#include "tarvik/config/config.hpp"
#include "tarvik/config/server_conf.hpp"
#include "tarvik/config/setting_values.hpp"
#include "tarvik/shared/errors.hpp"

using namespace tarvik::config;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The key as a command reads it: the file once, with the table's variables.
std::string load_api_key(const std::filesystem::path& path) { return SettingValues::load(path).api_key(); }

// Only `apikey` is looked up, so a line that sets another key shows here as an absent apikey and
// no invalid line. An empty string means the key is there with nothing after its equals sign.
struct ParseCase {
    const char* name;
    std::string content;
    std::optional<std::string> apikey;  // nullopt: key absent from the map
    // Counted from 1, blank and comment lines included.
    std::vector<int> invalid_lines;
};

}  // namespace

TEST(ParseServerConf, LinesKeysAndValues) {
    const ParseCase cases[] = {
        {"plain", "apikey=abc", "abc", {}},
        {"spaces and tabs trimmed", " \tapikey \t=\t abc \t\n", "abc", {}},
        {"equals inside value kept", "apikey=a=b=", "a=b=", {}},
        {"hash inside value kept", "apikey=abc # not a comment", "abc # not a comment", {}},
        {"quotes kept", "apikey=\"abc\"", "\"abc\"", {}},
        {"capital key is another key", "APIKEY=abc", std::nullopt, {}},
        {"space inside key", "api key=abc", std::nullopt, {}},
        {"comment line", "# apikey=abc", std::nullopt, {}},
        {"indented comment", "   # apikey=abc", std::nullopt, {}},
        {"bom makes first key differ", "\xEF\xBB\xBF" "apikey=abc", std::nullopt, {}},
        {"bom before comment is invalid", "\xEF\xBB\xBF# comment", std::nullopt, {1}},
        {"later line wins", "apikey=one\napikey=two", "two", {}},
        {"later empty value wins", "apikey=one\napikey=", "", {}},
        {"five lines", "# c\n\nnoequals\n=value\napikey=k", "k", {3, 4}},
        {"crlf numbers like lf", "# c\r\n\r\nnoequals\r\n=value\r\napikey=k\r\n", "k", {3, 4}},
        {"lone cr breaks", "bad\rapikey=k\rworse", "k", {1, 3}},
        {"unicode breaks", "bad\xE2\x80\xA8" "apikey=k\xC2\x85" "x\x0B" "y\x0C" "z\x1C" "w\x1D" "v\x1E" "u\xE2\x80\xA9",
         "k", {1, 3, 4, 5, 6, 7, 8}},
        {"ideographic spaces trimmed", "apikey=\xE3\x80\x80" "abc\xE3\x80\x80", "abc", {}},
        {"zero width space is not white space", "apikey=\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc", {}},
        {"nbsp trimmed", "\xC2\xA0" "apikey\xC2\xA0=\xC2\xA0" "abc", "abc", {}},
        {"empty file", "", std::nullopt, {}},
        {"trailing break adds no line", "x\n", std::nullopt, {1}},
        {"blank lines count", "\n\n\nbad", std::nullopt, {4}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "server.conf";
        write_file(path, c.content);
        const ParsedConf parsed = _parse_server_conf(path);
        const auto found = parsed.values.find("apikey");
        if (c.apikey) {
            // ASSERT, since the next check reads through the iterator.
            ASSERT_NE(found, parsed.values.end()) << c.name;
            EXPECT_EQ(found->second, *c.apikey) << c.name;
        } else {
            EXPECT_EQ(found, parsed.values.end()) << c.name;
        }
        EXPECT_EQ(parsed.invalid_lines, c.invalid_lines) << c.name;
    }
}

// One bad sequence refuses the whole file rather than marking a line. Two samples sit right at a
// limit: ED A0 80 would be U+D800, the first surrogate, and F4 90 80 80 would be U+110000, one
// past the last code point.
TEST(ParseServerConf, StrictUtf8) {
    const std::string bad[] = {
        "apikey=\xFF",                  // invalid start byte
        "apikey=\xC0\xAF",              // overlong
        "apikey=\xED\xA0\x80",          // encoded surrogate
        "apikey=\xE4\xB8",              // truncated
        "apikey=\xF4\x90\x80\x80",      // above U+10FFFF
    };
    TempDir dir;
    for (const auto& content : bad) {
        write_file(dir / "server.conf", content);
        EXPECT_THROW(_parse_server_conf(dir / "server.conf"), tarvik::DecodingError);
    }
}

// The inspected apikey tells how far reading got: unset when the file could not be read, an empty
// string when it was read but holds no key.
TEST(InspectServerConf, ReportsEveryProblemWithoutFailing) {
    TempDir dir;
    const auto path = dir / "server.conf";

    auto missing = inspect_server_conf(path);
    EXPECT_EQ(missing.path, path.string());
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(missing.readable);
    EXPECT_EQ(missing.error, "配置文件不存在");
    EXPECT_FALSE(missing.apikey.has_value());

    write_file(path, "");
    auto empty = inspect_server_conf(path);
    EXPECT_TRUE(empty.exists);
    EXPECT_TRUE(empty.readable);
    EXPECT_FALSE(empty.apikey_present);
    EXPECT_EQ(empty.apikey, "");
    EXPECT_TRUE(empty.invalid_lines.empty());
    EXPECT_EQ(empty.error, "配置文件中缺少非空 apikey");

    write_file(path, "# c\n\nnoequals\n=value\napikey=k");
    auto usable = inspect_server_conf(path);
    EXPECT_TRUE(usable.readable);
    EXPECT_TRUE(usable.apikey_present);
    EXPECT_EQ(usable.apikey, "k");
    EXPECT_EQ(usable.invalid_lines, (std::vector<int>{3, 4}));
    EXPECT_FALSE(usable.error.has_value());

    write_file(path, "bad line\napikey=");
    auto keyless = inspect_server_conf(path);
    EXPECT_EQ(keyless.invalid_lines, (std::vector<int>{1}));
    EXPECT_EQ(keyless.error, "配置文件中缺少非空 apikey");

    write_file(path, "apikey=\xFF");
    auto undecodable = inspect_server_conf(path);
    EXPECT_TRUE(undecodable.exists);
    EXPECT_FALSE(undecodable.readable);
    EXPECT_EQ(undecodable.error, "配置文件必须使用 UTF-8 编码");
    EXPECT_FALSE(undecodable.apikey.has_value());

    // The file has to go first, as a directory cannot be created where a file stands.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    auto directory = inspect_server_conf(path);
    EXPECT_TRUE(directory.exists);
    EXPECT_FALSE(directory.readable);
    ASSERT_TRUE(directory.error.has_value());
    EXPECT_EQ(directory.error->rfind("配置文件读取失败: ", 0), 0u) << *directory.error;
    EXPECT_TRUE(directory.invalid_lines.empty());
}

TEST(InspectServerConf, MissingComponentsAndDanglingLinksCountAsMissing) {
    TempDir dir;
    write_file(dir / "file", "x");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    // A link to itself never resolves. The system has different errors for this and for a file
    // used as a directory, yet both must come out as a missing file.
    std::filesystem::create_symlink(dir / "loop", dir / "loop");
    for (const auto& path : {dir / "no" / "server.conf", dir / "file" / "server.conf", dir / "dangling",
                             dir / "loop"}) {
        EXPECT_FALSE(inspect_server_conf(path).exists) << path;
        EXPECT_THROW(load_api_key(path), tarvik::FileNotFoundError) << path;
    }
}

// Nothing may be kept between calls: a cached first result would still give "one" after the second
// write.
TEST(InspectServerConf, ReadsTheFileAnewOnEveryCall) {
    TempDir dir;
    write_file(dir / "server.conf", "apikey=one");
    EXPECT_EQ(inspect_server_conf(dir / "server.conf").apikey, "one");
    EXPECT_EQ(load_api_key(dir / "server.conf"), "one");
    write_file(dir / "server.conf", "apikey=two");
    EXPECT_EQ(inspect_server_conf(dir / "server.conf").apikey, "two");
    EXPECT_EQ(load_api_key(dir / "server.conf"), "two");
}

TEST(LoadApiKey, StrictMessagesCarryThePath) {
    TempDir dir;
    const auto path = dir / "server.conf";
    try {
        load_api_key(path);
        ADD_FAILURE();
    } catch (const tarvik::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "配置文件不存在: " + path.string());
    }
    // Each of these leaves no usable key; in the last, the later line overrides `x` with spaces
    // that trim to nothing.
    for (const char* content : {"", "apikey=", "APIKEY=x", "apikey=x\napikey=  "}) {
        write_file(path, content);
        try {
            load_api_key(path);
            ADD_FAILURE() << content;
        } catch (const tarvik::InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), "配置文件中缺少apikey: " + path.string());
        }
    }
    write_file(path, "apikey=\xFF");
    EXPECT_THROW(load_api_key(path), tarvik::DecodingError);
    // A malformed line does not stop loading. Spaces around the key and the value go, the one
    // inside the value stays, and `junk` adds no entry, so the map has size 1.
    write_file(path, "junk\n  apikey =  secret value  \n");
    EXPECT_EQ(load_api_key(path), "secret value");
    EXPECT_EQ(load_server_conf(path).size(), 1u);
}

// Something is there, so this is a FileSystemError and not the FileNotFoundError of a missing
// path.
TEST(LoadApiKey, DirectoryAtThePathIsAReadFailure) {
    TempDir dir;
    std::filesystem::create_directories(dir / "server.conf");
    EXPECT_THROW(load_api_key(dir / "server.conf"), tarvik::FileSystemError);
}

// Whether the file exists cannot be told here, so even the inspection throws instead of reporting
// it missing. The file is written before its directory is closed, and the checks are EXPECT, so a
// failed one does not skip putting the mode back at the end.
TEST(InspectServerConf, UnsearchableDirectoryOnTheWayIsAFailure) {
    TempDir dir;
    write_file(dir / "locked" / "server.conf", "apikey=x");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "locked").c_str(), 0);
    const auto path = dir / "locked" / "server.conf";
    // Permission bits do not hold back root, hence the helper, which hands a thrown error back as
    // text led by its kind. "no failure" would fail the prefix check.
    const std::string inspected = testing_support::run_unprivileged([&] {
        inspect_server_conf(path);
        return std::string("no failure");
    });
    EXPECT_EQ(inspected.rfind("FileSystemError: ", 0), 0u) << inspected;
    const std::string loaded = testing_support::run_unprivileged([&] { return load_api_key(path); });
    EXPECT_EQ(loaded.rfind("FileSystemError: ", 0), 0u) << loaded;
    ::chmod((dir / "locked").c_str(), 0700);
}

TEST(InspectServerConf, ValuesACommandWouldRefuseCountAsInvalidLines) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<int> invalid_lines;
        std::vector<std::string> refused_values;  // as the refusals from the file quote them
    };
    const Case cases[] = {
        {"usable jobs", "apikey=k\njobs=8\n", {}, {}},
        {"letters", "apikey=k\njobs=abc\n", {2}, {"\"abc\""}},
        {"zero beside a malformed line", "apikey=k\nbad\njobs=0\n", {2, 3}, {"\"0\""}},
        {"above the bound, before the key", "jobs=33\n\napikey=k\n", {1}, {"\"33\""}},
        {"empty", "apikey=k\njobs=\n", {2}, {"\"\""}},
        {"a later usable line wins", "apikey=k\njobs=abc\njobs=4\n", {}, {}},
        {"a later refused line is the one named", "apikey=k\njobs=4\nbad\njobs=x\n", {3, 4}, {"\"x\""}},
        {"no key still names the line", "jobs=abc\n", {1}, {"\"abc\""}},
        {"an empty key is not a refused value", "apikey=\n", {}, {}},
    };
    TempDir dir;
    const auto path = dir / "server.conf";
    for (const Case& c : cases) {
        write_file(path, c.content);
        const ConfigInspection inspection = inspect_server_conf(path);
        EXPECT_EQ(inspection.invalid_lines, c.invalid_lines) << c.name;
        std::vector<std::string> from_file;
        for (const std::string& refusal : inspection.refused_settings) {
            const std::string source = " from 'jobs' in " + path.string() + ";";
            const size_t at = refusal.find(source);
            if (at == std::string::npos) continue;  // a variable of the caller's environment
            const std::string head = "并发传输数无效 / invalid number of concurrent transfers: ";
            EXPECT_EQ(refusal.rfind(head, 0), 0u) << refusal;
            // Cuts out what stands between the head and the source: for jobs=33 that leaves "33"
            // with its quotes.
            from_file.push_back(refusal.substr(head.size(), at - head.size()));
        }
        EXPECT_EQ(from_file, c.refused_values) << c.name;
    }
}
