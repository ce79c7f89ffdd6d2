#include <gtest/gtest.h>

#include <string>

#include "support/content.hpp"
#include "support/run_binary.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/hash.hpp"

using tarvik::hash::md5_file;
using testing_support::reference_md5;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Md5File, KnownDigests) {
    TempDir tmp;
    const struct {
        std::string content;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"line\r\nend\r\n", reference_md5("line\r\nend\r\n")},  // no line-end conversion
    };
    for (const auto& c : cases) {
        write_file(tmp / "f", c.content);
        EXPECT_EQ(md5_file(tmp / "f"), c.digest) << c.content;
    }
}

TEST(Md5File, BlockSizeDoesNotChangeTheDigest) {
    TempDir tmp;
    std::string content;
    for (int i = 0; i < (8 << 20) + 12345; ++i) content += static_cast<char>((i * 131 + i / 7) & 0xFF);
    write_file(tmp / "big", content);
    const std::string expected = reference_md5(content);
    for (size_t block : {size_t{1} << 20, size_t{4096} + 3, size_t{8} << 20, size_t{64} << 20}) {
        EXPECT_EQ(md5_file(tmp / "big", block), expected) << block;
    }
    EXPECT_EQ(md5_file(tmp / "big"), expected);
}

TEST(Md5File, UnreadablePathsFail) {
    TempDir tmp;
    EXPECT_THROW(md5_file(tmp / "missing"), tarvik::FileSystemError);
    EXPECT_THROW(md5_file(tmp.path()), tarvik::FileSystemError);  // a directory
}
