// What counts as a listed MD5, and the hash of a partial file taken in file
// order from bytes added as written and bytes read back.
#include <gtest/gtest.h>

#include <string>

#include "support/content.hpp"
#include "support/run_binary.hpp"
#include "tarvik/download/content_check.hpp"

using testing_support::reference_md5;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(ListedMd5, OnlyThirtyTwoHexDigitsAreAHash) {
    const std::string lower = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(tarvik::listed_md5(lower), lower);
    EXPECT_EQ(tarvik::listed_md5("0123456789ABCDEF0123456789ABCDEF"), lower);
    for (const char* text : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                             "0123456789abcdef0123456789abcdeg", " 123456789abcdef0123456789abcdef"}) {
        EXPECT_FALSE(tarvik::listed_md5(text)) << text;
    }
}

TEST(ContentCheck, HashesWhatWasWrittenAndWhatIsReadBackInFileOrder) {
    TempDir dir;
    const auto partial = dir.path() / "a.part";
    const std::string bytes(3 * 1048576 + 17, 'x');
    struct Case {
        const char* name;
        size_t on_disk_before;  // read back first
        size_t added;           // then added as written
    };
    for (const Case& c : {Case{"all written", 0, bytes.size()}, Case{"all read back", bytes.size(), 0},
                          Case{"a resume", 1048576 + 3, bytes.size() - 1048576 - 3}}) {
        write_file(partial, bytes.substr(0, c.on_disk_before));
        tarvik::ContentCheck check;
        check.catch_up(partial);
        check.add(bytes.data() + c.on_disk_before, c.added);
        write_file(partial, bytes);
        EXPECT_EQ(check.digest(partial), reference_md5(bytes)) << c.name;
    }
    // Bytes written past some the check was not handed (a join's) are
    // hashed in their place, those between read back.
    {
        write_file(partial, bytes);
        tarvik::ContentCheck check(partial, bytes.size());
        check.add(bytes.data(), 1048576);
        check.add_at(2 * 1048576 + 5, bytes.data() + 2 * 1048576 + 5, bytes.size() - 2 * 1048576 - 5);
        EXPECT_EQ(check.digest(partial), reference_md5(bytes)) << "appended after a join";
    }
    // Starting over drops what was hashed.
    tarvik::ContentCheck check;
    check.add("junk", 4);
    check.restart();
    EXPECT_EQ(check.digest(partial), reference_md5(bytes));
}

}  // namespace
