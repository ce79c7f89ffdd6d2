#pragma once
// Whether a downloaded file holds the bytes its listing names: the MD5 of
// the partial file, taken in file order as the bytes reach it (those an
// earlier run left, or that a join appends, are read once), compared with
// the listed hash before the file becomes the target.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/hash.hpp"

namespace tarvik {

/// A listed `contentHash` usable as an MD5: 32 hexadecimal digits, given in
/// lower case; nullopt for anything else (then nothing is checked).
std::optional<std::string> listed_md5(std::string_view text);

class ContentCheck {
public:
    explicit ContentCheck(std::string expected_md5) : expected_(std::move(expected_md5)) {}

    /// The partial file starts over from its first byte.
    void restart();
    /// Bytes just written at the end of the partial file, in order.
    void add(const char* data, size_t size);
    /// Hashes what the partial file holds past the bytes hashed so far.
    void catch_up(const std::filesystem::path& partial);
    /// The MD5 of the whole partial file; the check is used up.
    std::string digest(const std::filesystem::path& partial);
    const std::string& expected() const { return expected_; }

private:
    std::string expected_;
    std::optional<hash::Md5> md5_{std::in_place};
    int64_t hashed_ = 0;
};

}  // namespace tarvik
