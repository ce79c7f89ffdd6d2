/*
 * Answers with one statvfs call how many bytes still fit, or nullopt when that call fails.
 */
#include "tarvik/download/free_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>

namespace tarvik {

std::optional<int64_t> free_space(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    const unsigned long long bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    // A product above INT64_MAX is capped, as the cast would make it negative.
    return static_cast<int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

}  // namespace tarvik
