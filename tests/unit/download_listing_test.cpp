// The download listing as it is read from an answer's text: its records,
// and the hostile answers it refuses.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/download_listing.hpp"
#include "cli/exits.hpp"
#include "tarvik/shared/errors.hpp"

namespace {

const std::string URL = "http://127.0.0.1/znt/api/model/cli/models/m/files";

// The data is pasted in as raw text, not escaped or checked, so a case can hand over a broken or
// cut-off value. The closing brace is still added after it.
std::string envelope(const std::string& data) { return R"({"code":0,"message":"ok","data":)" + data + "}"; }

}  // namespace

// The "extra" member, with an object and an array inside it, stands for what a record may carry
// besides the three kept members: it must be skipped without disturbing the next record.
TEST(DownloadListing, RecordsKeepTheirPathSizeAndHashOnly) {
    std::string records = "[";
    // A record takes about 110 bytes, so the whole answer comes to more than 300 KB.
    for (int i = 0; i < 3000; ++i) {  // more than one piece of the answer
        if (i > 0) records += ',';
        records += R"({"filePath":"/f)" + std::to_string(i) + R"(","fileSize":)" + std::to_string(i) +
                   R"(,"contentHash":"0123456789abcdef0123456789ABCDEF","extra":{"deep":[1,2,3]}})";
    }
    const std::deque<cli::ListedFile> files = cli::read_listing(envelope(records + "]"), URL);
    ASSERT_EQ(files.size(), 3000U);
    EXPECT_EQ(cli::file_path_of(files[2999]), "/f2999");
    EXPECT_EQ(cli::file_size_of(files[2999]), 2999);
    // The second half of the hash was listed in upper case and comes back in lower case, so hashes
    // can be compared as text.
    EXPECT_EQ(cli::file_md5_of(files[0]), "0123456789abcdef0123456789abcdef");
}

TEST(DownloadListing, HostileAnswersAreRefused) {
    struct Case {
        std::string answer;
        // Looked for anywhere in the error's message, so only the telling part is written here.
        std::string what;
    };
    // The first size is int64's largest value: it fits the type and is refused all the same. The
    // second record gives its size before its path, yet the message must name '/b', so the refusal
    // can't be worded until the path is known. With code 4 and an empty message, the error shows
    // the raw data instead.
    const std::vector<Case> cases = {
        {envelope(R"({"filePath":"/a"})"), "the file list is not an array"},
        {envelope(R"([{"filePath":"/a","fileSize":9223372036854775807}])"), "for '/a', more than a file can be"},
        {envelope(R"([{"fileSize":1e300,"filePath":"/b"}])"), "for '/b', more than a file can be"},
        {envelope(R"([{"filePath":"/a"},{"filePath":)"), "is not valid JSON (at byte"},
        {envelope(std::string(5000, '[')), "nests deeper than 1000 levels"},
        {R"({"code":4,"message":"","data":[{"filePath":"/why"}]})", R"([{"filePath":"/why"}])"},
        {"[]", "is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        try {
            cli::read_listing(c.answer, URL);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // throwing, so the remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const tarvik::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
    }
    // A well-formed listing with no records is an error of its own kind, not an empty result.
    EXPECT_THROW(cli::read_listing(envelope("[]"), URL), cli::UsageError);
}

// What a record says comes out of the compact store as it went in, paths
// across the store's pages included.
TEST(DownloadListing, KeptRecordsReadAsTheyWereListed) {
    using Json = tarvik::api::Json;
    const std::array<unsigned char, 16> md5{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                            0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // A missing path and an empty one are different records and must stay so. Sizes are kept as
    // the JSON value listed, so null, text, a fraction, a negative number and an object all have
    // to survive.
    std::vector<cli::ListedFile> records = {
        {"/a.bin", 7, md5, std::nullopt},
        {std::nullopt, 7, std::nullopt, std::nullopt},
        {"", nullptr, std::nullopt, std::nullopt},
        {"/text-size", " 12 ", std::nullopt, std::nullopt},
        {"/fraction", 2.5, std::nullopt, std::nullopt},
        {"/unknown", -1, std::nullopt, std::nullopt},
        {"/no-count", "abc", std::nullopt, "\"xyz\""},
        {"/object-size", Json{{"n", 1}}, md5, std::nullopt},
        {std::string(3 << 20, 'p'), 1, std::nullopt, std::nullopt},  // beyond one page
    };
    // Each path is a little over 400 bytes, about 2 MB together, so many records follow the 3 MB
    // one.
    for (int i = 0; i < 5000; ++i) records.push_back({"/f/" + std::string(400, 'x') + std::to_string(i), i, std::nullopt, std::nullopt});
    records.push_back({"/last", 9, md5, "\"q\""});
    cli::ListedFiles files;
    // Copied on purpose: the copy is moved into the store, while the original stays whole for the
    // comparison below.
    for (cli::ListedFile record : records) files.push_back(std::move(record));
    ASSERT_EQ(files.size(), records.size());
    // Turns a size, a missing size or a thrown error into one string, so two readings must also
    // agree on the kind and message of a failure.
    const auto size_or_failure = [](const auto& read) -> std::string {
        try {
            const std::optional<int64_t> size = read();
            return size ? std::to_string(*size) : "none";
        } catch (const tarvik::Error& e) {
            return std::string(e.kind()) + ": " + e.what();
        }
    };
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const cli::ListedFile& listed = records[i];
        const cli::ListedFile kept = files[i];
        EXPECT_EQ(kept.path, listed.path);
        EXPECT_EQ(files.path(i), listed.path ? std::optional<std::string_view>(*listed.path) : std::nullopt);
        // The size is read by two routes, straight from the store and from the record rebuilt out
        // of it. Both must match the record that went in.
        EXPECT_EQ(size_or_failure([&] { return files.file_size(i); }),
                  size_or_failure([&] { return cli::file_size_of(listed); }));
        EXPECT_EQ(size_or_failure([&] { return cli::file_size_of(kept); }),
                  size_or_failure([&] { return cli::file_size_of(listed); }));
        EXPECT_EQ(files.readable_size(i), cli::readable_size_of(listed));
        EXPECT_EQ(files.md5(i), cli::file_md5_of(listed));
        EXPECT_EQ(files.unusable_hash(i), listed.unusable_hash);
        EXPECT_EQ(kept.unusable_hash, listed.unusable_hash);
    }
    // Record 1 has no path: path(1) gives nullopt, but file_path(1) demands one and throws.
    EXPECT_THROW(files.file_path(1), tarvik::MissingMemberError);
}
