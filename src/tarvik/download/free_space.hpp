#pragma once
// Room left on a file system for the user: what a download compares the
// bytes it still has to write with before it asks for any.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvik {

/// The bytes an unprivileged user may still write on the file system that
/// holds `folder` (statvfs: free blocks for users, times the block size);
/// nullopt when it cannot be told.
std::optional<int64_t> free_space(const std::filesystem::path& folder);

/// free_space() as the program asks for it. The test binary links its own
/// (tests/loopback/free_space.cpp), so that a test can stand for a full
/// disk without filling one; this file is then never pulled in.
std::optional<int64_t> program_free_space(const std::filesystem::path& folder);

}  // namespace tarvik
