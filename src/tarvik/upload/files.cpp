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
#include "tarvik/shared/file_handle.hpp"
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

LocalFile make_record(std::string path, std::string remote_path, const struct stat& info) {
    LocalFile record;
    record.local_path = std::move(path);
    record.remote_path = std::move(remote_path);
    record.size = static_cast<int64_t>(info.st_size);
    record.modified_ns = modified_ns(info);
    return record;
}

// The folder of the last file a job hashed, kept open so that the next file
// in it is opened by its name alone: sorted files come folder by folder.
class FolderCursor {
public:
    FolderCursor() = default;
    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;
    ~FolderCursor() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens the file at `path` for reading, through its folder when that
    // folder can be opened (else by its whole path, whose open then names
    // what fails).
    FileHandle open(const std::string& path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return FileHandle(path, FileHandle::Mode::Read);
        const std::string_view folder(path.data(), slash);
        if (folder != folder_) {
            if (fd_ >= 0) ::close(fd_);
            folder_.assign(folder);
            fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd_ < 0) return FileHandle(path, FileHandle::Mode::Read);
        return FileHandle(fd_, path.c_str() + slash + 1, path, FileHandle::Mode::Read);
    }

private:
    std::string folder_;
    int fd_ = -1;
};

// What one hashing job keeps from file to file.
struct JobScratch {
    FolderCursor folder;
    hash::FileHasher hasher;
};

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
    const unsigned hashing = hash::hashing_jobs(jobs, records.size());
    std::vector<std::unique_ptr<JobScratch>> scratch(hashing);
    hash::hash_each(
        records.size(), hashing,
        [&records, &scratch](size_t index, unsigned job, const std::function<void(size_t)>& on_bytes) {
            if (!scratch[job]) scratch[job] = std::make_unique<JobScratch>();
            FileHandle file = scratch[job]->folder.open(records[index].local_path);
            records[index].content_hash = scratch[job]->hasher.hash(file, on_bytes);
        },
        report);
    return records;
}

// An entry as listed: its path relative to the scanned directory (names
// joined by "/") and its own status (a link's, not its target's).
struct ListedEntry {
    std::string relative;
    struct stat info {};
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// An entry of one folder: its name and its own status.
struct FolderEntry {
    std::string name;
    struct stat info {};
};

// Every entry of the folder `dir`, in no particular order. Empty for a folder
// that cannot be listed for lack of permission.
std::vector<FolderEntry> list_folder(const std::string& dir) {
    std::vector<FolderEntry> entries;
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == ENOENT) return entries;
        fail_errno("cannot list", dir, error);
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) fail_errno("cannot list", dir, errno);
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat info {};
        // Looked up in the open directory: no walk from the root per entry.
        if (::fstatat(::dirfd(handle.get()), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT) continue;  // removed while we were listing
            fail_errno("cannot examine", fs::path(dir) / name, error);
        }
        entries.push_back({name, info});
    }
    return entries;
}

// Appends every entry below `dir` (at any depth) to `listing`, in
// component-wise order: each folder's names sorted (bytes as unsigned), a
// subfolder's entries right after its own, since a name sorts before every
// longer path it begins. Links to directories are listed but not followed;
// directories that cannot be listed for lack of permission are passed over.
void list_tree(const std::string& dir, const std::string& prefix, std::vector<ListedEntry>& listing) {
    // One open directory at a time, whatever the depth: each is read whole
    // and closed before its subfolders are.
    std::vector<FolderEntry> entries = list_folder(dir);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (FolderEntry& entry : entries) {
        std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const bool descend = S_ISDIR(entry.info.st_mode);
        listing.push_back({relative, entry.info});
        if (descend) list_tree(dir == "/" ? dir + entry.name : dir + "/" + entry.name, relative, listing);
    }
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
        return hash_records({make_record(resolved.native(), remote, info)}, remote_path, progress, jobs);
    }
    if (!S_ISDIR(info.st_mode)) return {};  // a pipe, socket or device holds no files

    std::string base = remote_path && !remote_path->empty() ? *remote_path : resolved.filename().string();
    base = normalize_remote_path(base);
    strip_trailing_slashes(base);

    // The whole listing is sorted before the first file is hashed.
    std::vector<ListedEntry> listing;
    const std::string folder = resolved.native() == "/" ? std::string() : resolved.native();
    list_tree(folder.empty() ? "/" : folder, {}, listing);

    std::vector<LocalFile> records;
    for (const ListedEntry& entry : listing) {
        const std::string& r = entry.relative;
        std::string remote = base.empty() ? r : base + "/" + r;
        if (!exclude.takes(remote)) continue;
        std::string path = folder + "/" + r;
        // Only a link is asked again, for what it leads to.
        struct stat target = entry.info;
        if (S_ISLNK(entry.info.st_mode) && ::stat(path.c_str(), &target) != 0) {
            const int error = errno;
            // Broken and looping links hold no file.
            if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;
            fail_errno("cannot examine", path, error);
        }
        if (!S_ISREG(target.st_mode)) continue;
        records.push_back(make_record(std::move(path), std::move(remote), target));
    }
    return hash_records(std::move(records), remote_path, progress, jobs);
}

}  // namespace tarvik::files
