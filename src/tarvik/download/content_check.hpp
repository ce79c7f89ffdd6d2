#pragma once
// Whether a downloaded file holds the bytes its listing names: the MD5 of
// the partial file, taken in file order as the bytes reach it (those an
// earlier run left, or that a join appends, are read once), compared with
// the listed hash before the file becomes the target. The hashing runs on a
// thread of its own, beside the transfer, a few pieces behind it at most.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/shared/hash.hpp"

namespace tarvik {

/// A listed `contentHash` usable as an MD5: 32 hexadecimal digits, given in
/// lower case; nullopt for anything else (then nothing is checked).
std::optional<std::string> listed_md5(std::string_view text);

class ContentCheck {
public:
    ContentCheck();
    ~ContentCheck();
    ContentCheck(const ContentCheck&) = delete;
    ContentCheck& operator=(const ContentCheck&) = delete;

    /// The partial file starts over from its first byte.
    void restart();
    /// Bytes just written at the end of the partial file, in order.
    void add(const char* data, size_t size);
    /// Hashes what the partial file holds past the bytes hashed so far;
    /// Interrupted, between pieces, when a signal asked to stop.
    void catch_up(const std::filesystem::path& partial);
    /// The MD5 of the whole partial file; the check is used up.
    std::string digest(const std::filesystem::path& partial);

private:
    void hash_pieces();
    void wait_until_hashed(std::unique_lock<std::mutex>& lock);

    int64_t added_ = 0;  // bytes handed over, hashed or queued
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_;  // pieces waiting, at most MOST_QUEUED
    std::vector<char> spare_;             // a hashed piece's memory, for the next one
    bool busy_ = false;                   // the hashing thread holds a piece
    bool stopping_ = false;
    std::exception_ptr failure_;  // the digest itself failed on the hashing thread
    std::optional<hash::Md5> md5_{std::in_place};
    std::thread hasher_;
};

}  // namespace tarvik
