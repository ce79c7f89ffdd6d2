// The download listing as it is read from an answer's text: its records,
// and the hostile answers it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/download_listing.hpp"
#include "cli/exits.hpp"
#include "tarvik/shared/errors.hpp"

namespace {

const std::string URL = "http://127.0.0.1/znt/api/model/cli/models/m/files";

std::string envelope(const std::string& data) { return R"({"code":0,"message":"ok","data":)" + data + "}"; }

}  // namespace

TEST(DownloadListing, RecordsKeepTheirPathSizeAndHashOnly) {
    std::string records = "[";
    for (int i = 0; i < 3000; ++i) {  // more than one piece of the answer
        if (i > 0) records += ',';
        records += R"({"filePath":"/f)" + std::to_string(i) + R"(","fileSize":)" + std::to_string(i) +
                   R"(,"contentHash":"0123456789abcdef0123456789ABCDEF","extra":{"deep":[1,2,3]}})";
    }
    const std::deque<cli::ListedFile> files = cli::read_listing(envelope(records + "]"), URL);
    ASSERT_EQ(files.size(), 3000U);
    EXPECT_EQ(cli::file_path_of(files[2999]), "/f2999");
    EXPECT_EQ(cli::file_size_of(files[2999]), 2999);
    EXPECT_EQ(cli::file_md5_of(files[0]), "0123456789abcdef0123456789abcdef");
}

TEST(DownloadListing, HostileAnswersAreRefused) {
    struct Case {
        std::string answer;
        std::string what;
    };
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
            ADD_FAILURE() << "read";
        } catch (const tarvik::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(cli::read_listing(envelope("[]"), URL), cli::UsageError);
}
