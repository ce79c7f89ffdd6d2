// Which listed sizes are larger than any file can be: refused before any
// arithmetic on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/api/json_reader.hpp"
#include "tarvik/api/json_values.hpp"
#include "tarvik/shared/file_handle.hpp"

using tarvik::api::Json;
using tarvik::json_values::beyond_file_size;

TEST(ListedSizes, BeyondAnyFileMeansAboveTheLargestFileSize) {
    struct Case {
        std::string json;
        bool beyond;
    };
    const std::vector<Case> cases = {
        {"9223372036854775807", true},   // int64's maximum, a common "unknown" marker
        {"9223372036854775775", true},   // within 33 MB of it
        {"18446744073709551615", true},  // uint64's maximum
        {"99999999999999999999", true},  // beyond 64 bits, kept as digits
        {"1125899906842625", true},      // one byte above the largest file
        {"1.2e18", true},
        {"1e300", true},
        {R"("9223372036854775807")", true},
        {R"(" 0001125899906842625 ")", true},
        {R"("00000000000000000000000000042")", false},
        {"1125899906842624", false},  // the largest file itself
        {"1125899906842624.5", false},
        {"0", false},
        {"-9223372036854775808", false},
        {"-1e300", false},
        {R"("12abc")", false},  // not a count: refused in its turn as unreadable
        {"null", false},
        {"true", false},
        {"[1e300]", false},
    };
    ASSERT_EQ(tarvik::MOST_FILE_BYTES, 1125899906842624);
    for (const Case& c : cases) EXPECT_EQ(beyond_file_size(tarvik::api::read_json(c.json)), c.beyond) << c.json;
}
