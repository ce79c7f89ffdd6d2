// The token bucket behind max_rate, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>

#include "tarvik/http/rate_limit.hpp"

using tarvik::http::RateBucket;
using namespace std::chrono_literals;

namespace {

struct TestClock {
    std::chrono::steady_clock::time_point now{};
    RateBucket::Clock clock() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(RateBucket, StartsEmptyHoldsATenthOfASecondAndWaitsOffItsDebt) {
    TestClock time;
    RateBucket bucket(1'000'000, time.clock());  // 1 MB/s: holds 100 kB
    EXPECT_EQ(bucket.most_at_once(), 100'000);
    EXPECT_TRUE(bucket.empty());
    EXPECT_EQ(bucket.until_refilled(), 1us);  // the first byte's worth
    time.now += 1s;
    bucket.take(100'000);  // a second's bytes, but it held no more than this
    EXPECT_TRUE(bucket.empty());
    EXPECT_EQ(bucket.until_refilled(), 1us);
    // One callback may take more than is left: the debt is waited off.
    time.now += 1us;
    EXPECT_FALSE(bucket.empty());
    bucket.take(16'385);
    EXPECT_TRUE(bucket.empty());
    EXPECT_EQ(bucket.until_refilled(), 16'385us);  // the debt and one byte more
    time.now += 16'385us;
    EXPECT_FALSE(bucket.empty());
}

// However the bytes come, over a stretch of time no more pass than the rate
// allows, plus what the bucket held at the start.
TEST(RateBucket, BytesOverTimeStayUnderTheRate) {
    for (const int64_t rate : {800'000LL, 50'000'000LL, 1'500'000'000LL}) {
        SCOPED_TRACE(rate);
        TestClock time;
        RateBucket bucket(rate, time.clock());
        int64_t moved = 0;
        const auto start = time.now;
        // Eight transfers, each taking 16 KiB whenever the bucket allows.
        while (time.now - start < 10s) {
            for (int transfer = 0; transfer < 8; ++transfer) {
                if (bucket.empty()) continue;
                bucket.take(16'384);
                moved += 16'384;
            }
            time.now += bucket.empty() ? bucket.until_refilled() : 1us;
        }
        const double seconds = std::chrono::duration<double>(time.now - start).count();
        const double most = static_cast<double>(rate) * seconds + 8 * 16'384;  // one callback's worth each
        EXPECT_LE(static_cast<double>(moved), most);
        EXPECT_GE(static_cast<double>(moved), static_cast<double>(rate) * seconds * 0.99);
    }
}

TEST(RateBucket, AnIdleBucketFillsNoFurtherThanItHolds) {
    TestClock time;
    RateBucket bucket(1'000, time.clock());  // small rates still hold one callback's worth
    EXPECT_EQ(bucket.most_at_once(), 16'384);
    time.now += 1h;
    bucket.take(16'384);
    EXPECT_TRUE(bucket.empty());
}
