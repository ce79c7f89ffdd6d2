#pragma once
// Upload sources: a local file or directory turned into the ordered list of
// files to upload, each with its model path, size and MD5 hash.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/shared/model_path.hpp"
#include "tarvik/shared/path_filter.hpp"

struct stat;

namespace tarvik::files {

/// One local file planned for upload; created by the scan, never changed.
struct LocalFile {
    /// Absolute; a link inside a directory stays a link. Text rather than a
    /// std::filesystem::path, which also keeps a path per component (about
    /// 250 bytes per file): an upload of many files holds one per file.
    std::string local_path;
    std::string remote_path;           // model path, never a leading "/"
    int64_t size = 0;                  // bytes at scan time, links followed
    std::string content_hash;          // MD5, 32 lowercase hexadecimal digits
    /// Modification time at scan time (ns since the epoch), so that the upload
    /// can refuse a file that changed after it was hashed.
    int64_t modified_ns = 0;
};

/// The modification time of `info` as one number, compared for equality only
/// (times far outside the usual range wrap instead of overflowing).
int64_t modified_ns(const struct stat& info);

using tarvik::normalize_remote_path;

/// Model path of one file: its name when `remote_path` is absent or empty;
/// "dir/name" when `remote_path` ends with a slash (or backslash); else
/// `remote_path` itself, normalized.
std::string resolve_file_remote_path(const std::filesystem::path& local_path,
                                     const std::optional<std::string>& remote_path);

/// What the scan reports while it hashes, for a progress display. Every
/// member is optional.
struct ScanProgress {
    /// Before the first file is hashed: how many files, how many bytes.
    std::function<void(size_t files, int64_t bytes)> planned;
    /// A file's hashing begins (its model path).
    std::function<void(const std::string& remote_path)> file_started;
    /// Bytes just hashed.
    std::function<void(size_t bytes)> hashed;
};

/// Resolves `local_path` (links, dots, relative to the working directory),
/// lists a directory completely in component-wise byte order, then sizes and
/// hashes every regular file (or link to one) in that order: with `jobs`
/// above 1 up to `min(jobs, cores)` files at once, reported as if in order.
/// FileNotFoundError when nothing exists there; FileSystemError when a file
/// cannot be read or an entry cannot be examined; Interrupted when a signal
/// asked to stop (checked between blocks). Unlistable directories below the
/// path are passed over, and so is every file whose model path `exclude`
/// does not take: it is never examined further, nor hashed.
std::vector<LocalFile> scan_upload_files(const std::filesystem::path& local_path,
                                         const std::optional<std::string>& remote_path,
                                         const ScanProgress& progress = {}, int jobs = 1,
                                         const PathFilter& exclude = {});

}  // namespace tarvik::files
