#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/content.hpp"
#include "support/run_binary.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/shared/hash.hpp"
#include "tarvik/shared/hash_jobs.hpp"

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
    // The length is no multiple of the block sizes used: blocks of 1 MiB give eight full reads and
    // a rest of 12345 bytes, while 64 MiB holds everything at once.
    for (int i = 0; i < (8 << 20) + 12345; ++i) content += static_cast<char>((i * 131 + i / 7) & 0xFF);
    write_file(tmp / "big", content);
    const std::string expected = reference_md5(content);
    for (size_t block : {size_t{1} << 20, size_t{4096} + 3, size_t{8} << 20, size_t{64} << 20}) {
        EXPECT_EQ(md5_file(tmp / "big", block), expected) << block;
    }
    EXPECT_EQ(md5_file(tmp / "big"), expected);
}

// One hasher from file to file: its block and digest start afresh for each,
// whether the file before was larger, smaller or empty.
TEST(FileHasher, EachFileHashedAfreshWhateverCameBefore) {
    TempDir tmp;
    const std::string big(3 * 4096 + 17, 'b');
    const std::string sequence[] = {"abc", big, "", "xy", big + "z", "q"};
    tarvik::hash::FileHasher hasher(4096);
    for (const std::string& content : sequence) {
        write_file(tmp / "f", content);
        tarvik::FileHandle file(tmp / "f", tarvik::FileHandle::Mode::Read);
        size_t told = 0;
        EXPECT_EQ(hasher.hash(file, [&](size_t bytes) { told += bytes; }), reference_md5(content)) << content.size();
        EXPECT_EQ(told, content.size());
        EXPECT_FALSE(file.is_open());
    }
}

TEST(Md5File, UnreadablePathsFail) {
    TempDir tmp;
    EXPECT_THROW(md5_file(tmp / "missing"), tarvik::FileSystemError);
    EXPECT_THROW(md5_file(tmp.path()), tarvik::FileSystemError);  // a directory
}

// Several files at once: every item once, reported on the caller's thread
// as if in order, and the first failure in the list's order is the one.
TEST(HashEach, ReportsEveryItemInOrderWhateverTheJobs) {
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<int> runs(50, 0);
        std::vector<size_t> started;
        size_t bytes = 0;
        bool off_thread_report = false;
        tarvik::hash::HashReport report;
        report.started = [&](size_t index) {
            off_thread_report = off_thread_report || std::this_thread::get_id() != caller;
            started.push_back(index);
        };
        report.hashed = [&](size_t n) {
            off_thread_report = off_thread_report || std::this_thread::get_id() != caller;
            bytes += n;
        };
        tarvik::hash::hash_each(
            runs.size(), jobs,
            [&](size_t index, const std::function<void(size_t)>& on_bytes) {
                ++runs[index];
                for (size_t block = 0; block < index % 5; ++block) on_bytes(100);
            },
            report);
        EXPECT_EQ(runs, std::vector<int>(50, 1));
        EXPECT_EQ(bytes, 50u / 5 * (0 + 1 + 2 + 3 + 4) * 100);
        EXPECT_FALSE(off_thread_report);
        std::vector<size_t> in_order(50);
        std::iota(in_order.begin(), in_order.end(), size_t{0});
        EXPECT_EQ(started, in_order);
    }
}

TEST(HashEach, TheFirstFailureInTheListsOrderIsTheOne) {
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        try {
            tarvik::hash::hash_each(
                40, jobs,
                [&](size_t index, const std::function<void(size_t)>&) {
                    if (index == 7 || index == 5) throw tarvik::FileSystemError("item " + std::to_string(index));
                },
                {});
            ADD_FAILURE() << "no failure";
        } catch (const tarvik::FileSystemError& e) {
            EXPECT_STREQ(e.what(), "item 5");
        }
    }
}

// With several jobs the items really run at once: the first waits until the
// second has begun, which one job after the other could never see.
TEST(HashEach, SeveralJobsHashAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool second_began = false;
    bool first_saw_it = false;
    tarvik::hash::hash_each(
        2, 2,
        [&](size_t index, const std::function<void(size_t)>&) {
            std::unique_lock<std::mutex> lock(mutex);
            if (index == 1) {
                second_began = true;
                changed.notify_all();
                return;
            }
            first_saw_it = changed.wait_for(lock, std::chrono::seconds(60), [&] { return second_began; });
        },
        {});
    EXPECT_TRUE(first_saw_it);
}

// Each job's items run one after another on that job, so that a job's own
// scratch is never shared: no job number runs two items at once.
TEST(HashEach, AJobRunsOneItemAtATime) {
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        std::vector<std::atomic<bool>> busy(jobs);
        std::atomic<bool> overlapped = false;
        std::atomic<bool> out_of_range = false;
        tarvik::hash::hash_each(
            400, jobs,
            [&](size_t, unsigned job, const std::function<void(size_t)>& on_bytes) {
                if (job >= jobs) {
                    out_of_range = true;
                    return;
                }
                if (busy[job].exchange(true)) overlapped = true;
                for (int block = 0; block < 3; ++block) on_bytes(1);
                std::this_thread::yield();
                busy[job] = false;
            },
            {});
        EXPECT_FALSE(out_of_range);
        EXPECT_FALSE(overlapped);
    }
}

TEST(HashingJobs, TheJobsBoundedByTheCoresAndTheFiles) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(tarvik::hash::hashing_jobs(1, 100), 1u);
    EXPECT_EQ(tarvik::hash::hashing_jobs(0, 100), 1u);
    EXPECT_EQ(tarvik::hash::hashing_jobs(8, 1), 1u);
    EXPECT_EQ(tarvik::hash::hashing_jobs(8, 0), 1u);
    EXPECT_EQ(tarvik::hash::hashing_jobs(1000, 100000), cores);
    EXPECT_EQ(tarvik::hash::hashing_jobs(2, 100), std::min(2u, cores));
}
