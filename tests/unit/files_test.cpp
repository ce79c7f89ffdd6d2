/*
 * Checks how a local file or folder becomes a list of upload records with remote path, local path,
 * size and content hash. Most tests build a small tree under a TempDir, run scan_upload_files on
 * it and compare the result through remote_paths, so names and order are checked together. The
 * Scan fixture supplies a two-file tree, while the other scanning tests build their own with
 * links, pipes, closed permissions or a large file. Expected local paths are built on
 * fs::canonical because the scan resolves its starting path before it records anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/unprivileged.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/upload/files.hpp"

using namespace tarvik::files;
using testing_support::TempDir;
using testing_support::run_unprivileged;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

constexpr const char* EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

// Keeps the order of the records, so comparing the result with a literal list also fixes the scan
// order.
std::vector<std::string> remote_paths(const std::vector<LocalFile>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.remote_path);
    return out;
}

// Changes the working directory for one test and restores it.
struct WorkingDirectory {
    // The initializer runs before the constructor body, so this holds the old directory by the
    // time current_path changes it. The destructor then restores it even when an ASSERT leaves the
    // test early.
    fs::path saved = fs::current_path();
    explicit WorkingDirectory(const fs::path& dir) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved); }
};

}  // namespace

// A trailing slash or backslash marks the remote as a folder and the local name is appended:
// "configs/" gives "configs/config.json", but "configs" stays a full file name. Outer white space
// and leading slashes go first, so " / " ends as the bare root and yields "config.json". Doubled
// slashes inside a path stay, as in "a//b.json". In the last case a space and a non-ASCII
// character must both be trimmed before the trailing slash can be seen.
TEST(ResolveFileRemotePath, WorkedExamples) {
    const fs::path file = "/data/run/config.json";
    const struct {
        std::optional<std::string> remote;
        std::string expected;
    } cases[] = {
        {std::nullopt, "config.json"},
        {"", "config.json"},
        {"configs/config.json", "configs/config.json"},
        {"/configs/config.json", "configs/config.json"},
        {"///configs/config.json", "configs/config.json"},
        {"configs\\config.json", "configs/config.json"},
        {"  configs/config.json \t", "configs/config.json"},
        {"configs", "configs"},
        {"configs/", "configs/config.json"},
        {"configs//", "configs/config.json"},
        {"configs\\", "configs/config.json"},
        {"/configs/", "configs/config.json"},
        {"a/b/", "a/b/config.json"},
        {"/", "config.json"},
        {"\\", "config.json"},
        {" / ", "config.json"},
        {"a//b.json", "a//b.json"},
        {"configs/ \xE3\x80\x80", "configs/config.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_file_remote_path(file, c.remote), c.expected) << "[" << c.remote.value_or("<none>") << "]";
    }
}

class Scan : public ::testing::Test {
protected:
    TempDir tmp;
    // Built from tmp, so it must stay declared after it: members are initialized in declaration
    // order.
    fs::path weights = tmp / "weights";

    void SetUp() override {
        fs::create_directories(weights / "sub");
        write_file(weights / "a.bin", "abc");
        write_file(weights / "sub" / "b.bin", "");
    }
};

// For a folder, the remote replaces the folder's own name whether or not it ends in a slash:
// "models/w" and "/models/w/" both put a.bin at "models/w/a.bin". An absent or empty remote keeps
// the local name "weights" as prefix, while a remote of only spaces counts as the root and drops
// it.
TEST_F(Scan, DirectoryWorkedExamples) {
    const struct {
        std::optional<std::string> remote;
        std::vector<std::string> expected;
    } cases[] = {
        {std::nullopt, {"weights/a.bin", "weights/sub/b.bin"}},
        {"", {"weights/a.bin", "weights/sub/b.bin"}},
        {"models/w", {"models/w/a.bin", "models/w/sub/b.bin"}},
        {"/models/w/", {"models/w/a.bin", "models/w/sub/b.bin"}},
        {"weights/", {"weights/a.bin", "weights/sub/b.bin"}},
        {"models\\w\\", {"models/w/a.bin", "models/w/sub/b.bin"}},
        {"/", {"a.bin", "sub/b.bin"}},
        {"   ", {"a.bin", "sub/b.bin"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_paths(scan_upload_files(weights, c.remote)), c.expected)
            << "[" << c.remote.value_or("<none>") << "]";
    }
}

TEST_F(Scan, RecordsHoldAbsolutePathSizeAndHash) {
    const auto records = scan_upload_files(weights, std::nullopt);
    // ASSERT rather than EXPECT, since the indexing below needs both records to exist.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].local_path, fs::canonical(weights) / "a.bin");
    EXPECT_EQ(records[0].size, 3);
    EXPECT_EQ(records[0].content_hash, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(records[1].size, 0);
    EXPECT_EQ(records[1].content_hash, EMPTY_MD5);
}

TEST(ModificationTime, FarFutureDatesStayDistinctWithoutOverflow) {
    // Year 2400: beyond what nanoseconds since 1970 hold in 64 signed bits.
    struct stat later {}, a_second_later {};
    // 13569465600 seconds times 10^9 is about 1.36e19, above the signed 64-bit limit of about
    // 9.22e18. Two times one second apart must still give different values, and equal times equal
    // ones.
    later.st_mtim.tv_sec = 13569465600;
    a_second_later.st_mtim.tv_sec = later.st_mtim.tv_sec + 1;
    EXPECT_NE(modified_ns(later), modified_ns(a_second_later));
    EXPECT_EQ(modified_ns(later), modified_ns(later));
}

TEST_F(Scan, RelativeDotAndLinkedLocalPathsResolveFirst) {
    fs::create_symlink(weights, tmp / "alias");
    {
        // From inside weights/sub, ".." is weights and "." is sub, so the prefix must come from
        // the resolved directory and not from the dots. The block ends the working directory
        // change before the link checks below.
        WorkingDirectory cwd(weights / "sub");
        EXPECT_EQ(remote_paths(scan_upload_files("..", std::nullopt)),
                  (std::vector<std::string>{"weights/a.bin", "weights/sub/b.bin"}));
        EXPECT_EQ(remote_paths(scan_upload_files(".", std::nullopt)), (std::vector<std::string>{"sub/b.bin"}));
        // The trailing slash in "x/" makes it a folder, so the resolved file name b.bin is
        // appended.
        const auto single = scan_upload_files("./b.bin", std::string("x/"));
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0].local_path, fs::canonical(weights) / "sub" / "b.bin");
        EXPECT_EQ(single[0].remote_path, "x/b.bin");
    }
    // A linked directory is scanned in its target and named after it.
    const auto linked = scan_upload_files(tmp / "alias", std::nullopt);
    EXPECT_EQ(remote_paths(linked), (std::vector<std::string>{"weights/a.bin", "weights/sub/b.bin"}));
    EXPECT_EQ(linked[0].local_path, fs::canonical(weights) / "a.bin");
    // A linked file takes its target's name.
    fs::create_symlink(weights / "a.bin", tmp / "link.bin");
    EXPECT_EQ(remote_paths(scan_upload_files(tmp / "link.bin", std::string("d/"))),
              (std::vector<std::string>{"d/a.bin"}));
}

// The remote " " is not empty, so the local name does not stand in for it; trimming then leaves an
// empty remote path, which the scan returns without an error. Compare the folder case, where
// blanks mean the root.
TEST_F(Scan, SingleFileAtModelRootAndWhiteSpaceRemotePassedOn) {
    EXPECT_EQ(remote_paths(scan_upload_files(weights / "a.bin", std::string("/"))),
              (std::vector<std::string>{"a.bin"}));
    EXPECT_EQ(remote_paths(scan_upload_files(weights / "a.bin", std::string(" "))), (std::vector<std::string>{""}));
}

// Paths are compared one component at a time. As whole strings "a-b/k.bin" and "a.txt" would
// precede "a/b.bin", because '-' and '.' sort below '/'; by component "a" is a prefix of both
// "a-b" and "a.txt" and comes first. Upper case sorts before lower case, and non-ASCII names come
// last within their folder.
TEST(ScanOrder, ComponentWiseByCodePoint) {
    TempDir tmp;
    const fs::path root = tmp / "m";
    for (const char* name : {".hidden", "B.bin", "a.txt", "a/b.bin", "a/z/y.bin", "a/m.bin", "a-b/k.bin",
                             "\xC3\xA9.bin", "a/\xE6\xA8\xA1.bin"}) {
        fs::create_directories((root / name).parent_path());
        write_file(root / name, name);
    }
    EXPECT_EQ(remote_paths(scan_upload_files(root, std::string("/"))),
              (std::vector<std::string>{".hidden", "B.bin", "a/b.bin", "a/m.bin", "a/z/y.bin",
                                        "a/\xE6\xA8\xA1.bin", "a-b/k.bin", "a.txt", "\xC3\xA9.bin"}));
}

// Hidden files and folders are uploaded like others, and a link to a file counts as a file. Links
// to folders, broken links and link loops inside the tree are left out without an error.
TEST(ScanEntries, HiddenFilesAndLinks) {
    TempDir tmp;
    const fs::path root = tmp / "m";
    fs::create_directories(root / ".git" / "objects");
    fs::create_directories(root / "real");
    write_file(root / ".env", "e");
    write_file(root / ".git" / "objects" / "o", "o");
    write_file(root / "real" / "data.bin", "0123456789");
    // A relative link target is resolved from the link's own folder, here root.
    fs::create_symlink("real/data.bin", root / "file-link");
    fs::create_symlink("real", root / "dir-link");
    fs::create_symlink("missing", root / "broken");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_symlink(root, root / "real" / "up");  // would loop if followed

    const auto records = scan_upload_files(root, std::string("/"));
    EXPECT_EQ(remote_paths(records),
              (std::vector<std::string>{".env", ".git/objects/o", "file-link", "real/data.bin"}));
    ASSERT_EQ(records.size(), 4u);
    // The link keeps its own name and path, with its target's size and content.
    EXPECT_EQ(records[2].local_path, fs::canonical(root) / "file-link");
    // is_symlink examines the link itself, so this shows that local_path was not replaced by the
    // target.
    EXPECT_TRUE(fs::is_symlink(records[2].local_path));
    EXPECT_EQ(records[2].size, 10);
    EXPECT_EQ(records[2].content_hash, records[3].content_hash);
}

TEST(ScanEntries, EmptyTreesPipesAndMissingPaths) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    fs::create_directories(tmp / "hollow" / "x" / "y");
    fs::create_directories(tmp / "piped");
    // A plain blocking open of a pipe for reading waits for a writer, so pipes have to be
    // recognised by kind before any hashing.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((tmp / "piped" / "fifo").c_str(), 0644), 0);
    write_file(tmp / "piped" / "f", "");

    EXPECT_TRUE(scan_upload_files(tmp / "empty", std::nullopt).empty());
    // Folders alone produce no records, however deep they are nested.
    EXPECT_TRUE(scan_upload_files(tmp / "hollow", std::nullopt).empty());
    EXPECT_TRUE(scan_upload_files(tmp / "fifo", std::nullopt).empty());
    EXPECT_EQ(remote_paths(scan_upload_files(tmp / "piped", std::nullopt)), (std::vector<std::string>{"piped/f"}));

    // The folder "gone" does not exist, yet the error must name the path with "gone/.." already
    // folded away.
    const fs::path missing = tmp / "gone" / ".." / "nothing";
    try {
        scan_upload_files(missing, std::nullopt);
        FAIL() << "no failure";
    } catch (const tarvik::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), (tmp / "nothing").string());
    }
    // A broken link given as the starting path is an error, unlike one met inside a tree.
    fs::create_symlink("nowhere", tmp / "dangling");
    EXPECT_THROW(scan_upload_files(tmp / "dangling", std::nullopt), tarvik::FileNotFoundError);
}

TEST(ScanPermissions, UnlistableDirectoriesPassedOverUnreadableFilesFail) {
    TempDir tmp;
    // The other user must be able to enter the temporary folder itself, or the scan would fail
    // before reaching the cases under test.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path root = tmp / "m";
    fs::create_directories(root / "closed");
    fs::create_directories(root / "open");
    write_file(root / "closed" / "secret", "s");
    write_file(root / "open" / "f", "f");
    fs::permissions(root / "closed", fs::perms::owner_all);  // others may neither list nor enter
    fs::permissions(root / "open" / "f", fs::perms::owner_read | fs::perms::others_read);

    // The closed folder is passed over in silence and the rest of the tree is still scanned.
    EXPECT_EQ(run_unprivileged([&] {
                  std::string out;
                  for (const auto& path : remote_paths(scan_upload_files(root, std::string("/")))) out += path + ";";
                  return out;
              }),
              "open/f;");

    // Listable but not searchable: the entries' kinds cannot be examined.
    fs::permissions(root / "closed", fs::perms::owner_all | fs::perms::others_read);
    // The failure arrives as text that starts with its kind; rfind with position 0 matches only at
    // the start, so a result of 0 means the prefix is there.
    EXPECT_EQ(run_unprivileged([&] { return std::to_string(scan_upload_files(root, std::nullopt).size()); })
                  .rfind("FileSystemError: ", 0),
              0u);

    // Closing the folder fully makes the scan pass over it again, so the failure below can come
    // only from the unreadable file.
    fs::permissions(root / "closed", fs::perms::owner_all);
    fs::permissions(root / "open" / "f", fs::perms::owner_read);
    const std::string unreadable =
        run_unprivileged([&] { return std::to_string(scan_upload_files(root, std::nullopt).size()); });
    EXPECT_EQ(unreadable.rfind("FileSystemError: ", 0), 0u);
    // Opened through its folder, the file is still named by its whole path.
    EXPECT_NE(unreadable.find("cannot open '" + (fs::canonical(root) / "open" / "f").string() + "'"), std::string::npos)
        << unreadable;
}

TEST(ScanProgressReport, PlansEveryFileThenReportsEachAndEveryByte) {
    TempDir dir;
    write_file(dir / "m" / "b.bin", std::string(9000000, 'b'));  // more than one hashing block
    write_file(dir / "m" / "a.txt", "abc");
    size_t planned_files = 0;
    int64_t planned_bytes = 0;
    std::vector<std::string> started;
    int64_t hashed = 0;
    ScanProgress progress;
    // The callbacks capture locals by reference and run during the scan, so those locals must
    // outlive the call.
    progress.planned = [&](size_t files, int64_t bytes) {
        EXPECT_TRUE(started.empty());  // known before the first file is hashed
        planned_files = files;
        planned_bytes = bytes;
    };
    progress.file_started = [&](const std::string& path) { started.push_back(path); };
    // Adds up the reported amounts, so the callback has to pass the bytes of one step and not a
    // running total: 9000000 + 3 gives 9000003.
    progress.hashed = [&](size_t bytes) { hashed += static_cast<int64_t>(bytes); };
    const auto records = scan_upload_files(dir / "m", std::nullopt, progress);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(planned_files, 2u);
    EXPECT_EQ(planned_bytes, 9000003);
    EXPECT_EQ(hashed, 9000003);
    // Files start in record order, not in the order they were written, and are named by remote
    // path.
    EXPECT_EQ(started, (std::vector<std::string>{"m/a.txt", "m/b.bin"}));
}
