#include "tarvik/upload/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/hash.hpp"
#include "tarvik/shared/hash_jobs.hpp"
#include "tarvik/shared/stop_request.hpp"
#include "tarvik/shared/text.hpp"

namespace tarvik::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_errno(const char* what, const fs::path& path, int error) {
    throw FileSystemError(fmt::format("{} '{}': [Errno {}] {}", what, path.string(), error, std::strerror(error)));
}

void strip_trailing_slashes(std::string& path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
}

// Names travel to the service as JSON text, so they must be UTF-8; this is
// checked for every file before the first one is hashed.
void check_name(const LocalFile& record, const std::optional<std::string>& remote_path) {
    if (text::is_utf8(record.remote_path)) return;
    if (remote_path && !text::is_utf8(*remote_path)) {
        throw DecodingError(
            fmt::format("--remote-path 不是有效的 UTF-8 / the remote path is not valid UTF-8: {}", *remote_path));
    }
    throw DecodingError(
        fmt::format("文件名不是有效的 UTF-8 / the file name is not valid UTF-8: {}", record.local_path));
}

LocalFile make_record(const fs::path& path, std::string remote_path, const struct stat& info) {
    LocalFile record;
    record.local_path = path.native();
    record.remote_path = std::move(remote_path);
    record.size = static_cast<int64_t>(info.st_size);
    record.modified_ns = modified_ns(info);
    return record;
}

// Hashes every record, up to `jobs` at once, telling `progress` as if they
// went in order.
std::vector<LocalFile> hash_records(std::vector<LocalFile> records, const std::optional<std::string>& remote_path,
                                    const ScanProgress& progress, int jobs) {
    for (const LocalFile& record : records) check_name(record, remote_path);
    if (progress.planned) {
        int64_t bytes = 0;
        for (const LocalFile& record : records) bytes += record.size;
        progress.planned(records.size(), bytes);
    }
    // A stop asked for by a signal is honoured between blocks: hashing a
    // large file takes minutes.
    hash::HashReport report;
    if (progress.file_started) {
        report.started = [&](size_t index) { progress.file_started(records[index].remote_path); };
    }
    report.hashed = progress.hashed;
    hash::hash_each(
        records.size(), hash::hashing_jobs(jobs, records.size()),
        [&records](size_t index, const std::function<void(size_t)>& on_bytes) {
            records[index].content_hash = hash::md5_file(records[index].local_path, hash::DEFAULT_HASH_BLOCK, on_bytes);
        },
        report);
    return records;
}

// The entry's path relative to the scanned directory, one name per component.
using RelativePath = std::vector<std::string>;

// An entry as listed, with its own status (a link's, not its target's).
struct ListedEntry {
    RelativePath relative;
    struct stat info {};
    bool operator<(const ListedEntry& other) const { return relative < other.relative; }
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Appends every entry below `dir` (at any depth) to `listing`. Links to
// directories are listed but not followed; directories that cannot be listed
// for lack of permission are passed over.
void list_tree(const fs::path& dir, const RelativePath& prefix, std::vector<ListedEntry>& listing) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == ENOENT) return;
        fail_errno("cannot list", dir, error);
    }
    std::vector<std::string> subdirectories;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) fail_errno("cannot list", dir, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        RelativePath relative = prefix;
        relative.push_back(name);
        struct stat info {};
        // Looked up in the open directory: no walk from the root per entry.
        if (::fstatat(::dirfd(handle.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT) continue;  // removed while we were listing
            fail_errno("cannot examine", dir / name, error);
        }
        if (S_ISDIR(info.st_mode)) subdirectories.push_back(name);
        listing.push_back({std::move(relative), info});
    }
    handle.reset();  // one open directory at a time, whatever the depth
    for (const std::string& name : subdirectories) {
        RelativePath relative = prefix;
        relative.push_back(name);
        list_tree(dir / name, relative, listing);
    }
}

std::string join(const RelativePath& relative, std::string_view separator) {
    std::string out;
    for (const std::string& component : relative) {
        if (!out.empty()) out += separator;
        out += component;
    }
    return out;
}

}  // namespace

int64_t modified_ns(const struct stat& info) {
    // Unsigned arithmetic: a file dated centuries ahead must not overflow.
    return static_cast<int64_t>(static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                static_cast<uint64_t>(info.st_mtim.tv_nsec));
}

std::string resolve_file_remote_path(const fs::path& local_path, const std::optional<std::string>& remote_path) {
    const std::string name = local_path.filename().string();
    if (!remote_path || remote_path->empty()) return name;
    std::string normalized = normalize_remote_path(*remote_path);
    const std::string slashed = tarvik::slashes_for_backslashes(*remote_path);
    const std::string_view trimmed = text::trim_utf8(slashed);
    if (!trimmed.empty() && trimmed.back() == '/') {
        strip_trailing_slashes(normalized);
        return normalized.empty() ? name : normalized + "/" + name;
    }
    return normalized;
}

std::vector<LocalFile> scan_upload_files(const fs::path& local_path, const std::optional<std::string>& remote_path,
                                         const ScanProgress& progress, int jobs, const PathFilter& exclude) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(local_path.c_str(), nullptr), &std::free);
    if (!real) {
        const int error = errno;
        std::error_code ignored;
        const fs::path absolute = fs::absolute(local_path, ignored).lexically_normal();
        if (error == ENOENT) throw FileNotFoundError(absolute.string());
        fail_errno("cannot resolve", absolute, error);
    }
    const fs::path resolved(real.get());

    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT) throw FileNotFoundError(resolved.string());
        fail_errno("cannot examine", resolved, error);
    }
    if (S_ISREG(info.st_mode)) {
        const std::string remote = resolve_file_remote_path(resolved, remote_path);
        if (!exclude.takes(remote)) return {};
        return hash_records({make_record(resolved, remote, info)}, remote_path, progress, jobs);
    }
    if (!S_ISDIR(info.st_mode)) return {};  // a pipe, socket or device holds no files

    std::string base = remote_path && !remote_path->empty() ? *remote_path : resolved.filename().string();
    base = normalize_remote_path(base);
    strip_trailing_slashes(base);

    // The whole listing is sorted before the first file is hashed.
    std::vector<ListedEntry> listing;
    list_tree(resolved, {}, listing);
    std::sort(listing.begin(), listing.end());  // component-wise, bytes as unsigned

    std::vector<LocalFile> records;
    for (const ListedEntry& entry : listing) {
        const std::string r = join(entry.relative, "/");
        std::string remote = base.empty() ? r : base + "/" + r;
        if (!exclude.takes(remote)) continue;
        const fs::path path = resolved / r;
        // Only a link is asked again, for what it leads to.
        struct stat target = entry.info;
        if (S_ISLNK(entry.info.st_mode) && ::stat(path.c_str(), &target) != 0) {
            const int error = errno;
            // Broken and looping links hold no file.
            if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;
            fail_errno("cannot examine", path, error);
        }
        if (!S_ISREG(target.st_mode)) continue;
        records.push_back(make_record(path, std::move(remote), target));
    }
    return hash_records(std::move(records), remote_path, progress, jobs);
}

}  // namespace tarvik::files
