#pragma once
// MD5 content hash of a local file, as the service compares them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tarvik::hash {

inline constexpr size_t DEFAULT_HASH_BLOCK = 8388608;  // 8 MiB

/// MD5 of the whole content as 32 lowercase hexadecimal digits, read in
/// blocks of `chunk_size` bytes through one digest context. Throws
/// FileSystemError when the file cannot be opened or read. `on_bytes`, when
/// set, hears of every block as it is hashed.
std::string md5_file(const std::filesystem::path& path, size_t chunk_size = DEFAULT_HASH_BLOCK,
                     const std::function<void(size_t)>& on_bytes = {});

}  // namespace tarvik::hash
