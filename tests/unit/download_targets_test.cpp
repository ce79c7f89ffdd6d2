/*
 * Checks where a listed file is written, given the model's name, the requested remote path, the
 * output as typed and the number of records listed. The cases follow a target through its stages:
 * the choice by name, the refusal of paths that leave the model's directory, and the check of
 * links found on disk. Many results depend on what already exists at the output, so the tests
 * build that state first. Relative outputs depend on the working directory, which the whole
 * process shares, so the fixture changes it and puts it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/download_targets.hpp"
#include "support/run_binary.hpp"
#include "tarvik/shared/errors.hpp"

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// What stands at the output before the target is chosen. An existing directory receives the file
// under its own name, while any other output without a closing separator can name the file itself.
enum class OnDisk { Nothing, Directory, File };

struct TargetCase {
    const char* name;
    std::optional<std::string> remote_path;
    std::string output;
    // Runs parallel to targets: listed[i] must give targets[i]. Its length is also passed as the
    // record count, which decides whether an exact match is possible.
    std::vector<std::string> listed;
    OnDisk on_disk;
    std::vector<std::string> targets;
};

// Runs in a scratch working directory so relative outputs resolve as typed.
class ResolveDownloadTarget : public ::testing::Test {
protected:
    // The old directory is saved before the change, since TearDown has nothing else to return to.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // Runs while dir_ still exists, because gtest calls TearDown before it destroys the fixture's
    // members.
    void TearDown() override { fs::current_path(previous_); }

    // Relative outputs land in the current directory, so the caller must enter its scratch folder
    // first.
    void prepare(const std::string& output, OnDisk on_disk) {
        const fs::path path = local_output_path(output);
        if (on_disk == OnDisk::Directory && !fs::exists(path)) fs::create_directories(path);
        if (on_disk == OnDisk::File) write_file(fs::absolute(path), "old");
    }

    TempDir dir_;
    fs::path previous_;
};

}  // namespace

TEST_F(ResolveDownloadTarget, WorkedExamplesGiveTheirTargets) {
    // The model's name goes into the target unless the only record is exactly the requested file.
    // For "configs/config.json", an existing "dl" gives dl/config.json and "my.json" gives
    // my.json, but "config.json" answered by "/sub/config.json" falls back to
    // qwen-asr/sub/config.json.
    const TargetCase cases[] = {
        {"whole model", std::nullopt, ".", {"/config.json", "/weights/a.bin"}, OnDisk::Directory,
         {"qwen-asr/config.json", "qwen-asr/weights/a.bin"}},
        {"directory", "weights", "out", {"/weights/a.bin", "/weights/b.bin"}, OnDisk::Nothing,
         {"out/qwen-asr/weights/a.bin", "out/qwen-asr/weights/b.bin"}},
        {"directory matching one file", "weights", "out", {"/weights/a.bin"}, OnDisk::Nothing,
         {"out/qwen-asr/weights/a.bin"}},
        {"trailing slash never exact", "weights/", "out", {"/weights/a.bin"}, OnDisk::Nothing,
         {"out/qwen-asr/weights/a.bin"}},
        {"exact file into current directory", "config.json", ".", {"/config.json"}, OnDisk::Directory,
         {"config.json"}},
        {"exact file into existing directory", "configs/config.json", "dl", {"/configs/config.json"},
         OnDisk::Directory, {"dl/config.json"}},
        {"exact file into output ending with slash", "configs/config.json", "dl/", {"/configs/config.json"},
         OnDisk::Nothing, {"dl/config.json"}},
        {"output names the file", "configs/config.json", "./config.json", {"/configs/config.json"},
         OnDisk::Nothing, {"config.json"}},
        {"output names an existing file", "configs/config.json", "my.json", {"/configs/config.json"},
         OnDisk::File, {"my.json"}},
        {"comparison on normalised paths", "\\configs\\config.json ", ".", {"/configs/config.json"},
         OnDisk::Directory, {"config.json"}},
        {"single record with another path", "config.json", ".", {"/sub/config.json"}, OnDisk::Directory,
         {"qwen-asr/sub/config.json"}},
        {"two records never exact", "config.json", ".", {"/config.json", "/config.json.bak"}, OnDisk::Directory,
         {"qwen-asr/config.json", "qwen-asr/config.json.bak"}},
        // Beyond the table.
        {"empty remote path is the whole model", "", ".", {"/config.json"}, OnDisk::Directory,
         {"qwen-asr/config.json"}},
        {"white space remote path never exact", "  ", ".", {"/config.json"}, OnDisk::Directory,
         {"qwen-asr/config.json"}},
        {"output with backslash ending is a directory", "a.bin", "dl\\", {"/a.bin"}, OnDisk::Nothing,
         {"dl\\/a.bin"}},
        {"absolute output kept", std::nullopt, "/tmp/x/", {"/a.bin"}, OnDisk::Nothing, {"/tmp/x/qwen-asr/a.bin"}},
        {"repeated separators and dots dropped", std::nullopt, "./out//", {"//w//./a.bin"}, OnDisk::Nothing,
         {"out/qwen-asr/w/a.bin"}},
        {"empty output is the current directory", "config.json", "", {"/config.json"}, OnDisk::Nothing,
         {"config.json"}},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a "dl" created for one can't turn the same output
        // into a directory for the next.
        TempDir scratch;
        fs::current_path(scratch.path());
        prepare(c.output, c.on_disk);
        const fs::path output = local_output_path(c.output);
        for (size_t i = 0; i < c.listed.size(); ++i) {
            const fs::path target =
                resolve_download_target("qwen-asr", c.remote_path, output, c.output, c.listed[i], c.listed.size());
            EXPECT_EQ(target.string(), c.targets[i]) << c.name;
            // For these harmless paths the containment check must change nothing: the shown path
            // equals the plain choice.
            const DownloadTarget checked = contained_download_target("qwen-asr", c.remote_path, output, c.output,
                                                                     c.listed[i], c.listed.size());
            EXPECT_EQ(checked.shown, target) << c.name;
        }
        // Step out before scratch is destroyed at the end of this pass.
        fs::current_path(dir_.path());
    }
}

// Separators and a leading slash don't count, letter case does. A request that ends in a slash, is
// empty or is blank names no file, so it fails even where both sides would normalise to the same
// text.
TEST(IsExactFileDownload, OnlyTheSameNormalisedFile) {
    EXPECT_TRUE(is_exact_file_download("config.json", "/config.json"));
    EXPECT_TRUE(is_exact_file_download("/a/b.json", "\\a\\b.json"));
    EXPECT_FALSE(is_exact_file_download("Config.json", "/config.json"));
    EXPECT_FALSE(is_exact_file_download("a/", "/a/"));
    EXPECT_FALSE(is_exact_file_download("", "/"));
    EXPECT_FALSE(is_exact_file_download(" ", "/ "));
    EXPECT_FALSE(is_exact_file_download("a", "/a/b"));
}

TEST(OutputIsDirectoryTarget, SeparatorOrExistingDirectory) {
    TempDir dir;
    fs::create_directories(dir / "d");
    write_file(dir / "f", "x");
    // A link to a directory counts as a directory.
    fs::create_directory_symlink(dir / "d", dir / "link");
    EXPECT_TRUE(output_is_directory_target(dir / "d", (dir / "d").string()));
    EXPECT_TRUE(output_is_directory_target(dir / "link", (dir / "link").string()));
    EXPECT_FALSE(output_is_directory_target(dir / "f", (dir / "f").string()));
    EXPECT_FALSE(output_is_directory_target(dir / "absent", (dir / "absent").string()));
    // Path and typed text are separate arguments because the closing separator shows only in the
    // text: the same absent path was refused just above without it.
    EXPECT_TRUE(output_is_directory_target(dir / "absent", (dir / "absent/").string()));
    EXPECT_TRUE(output_is_directory_target(dir / "absent", (dir / "absent\\ ").string()));
    EXPECT_TRUE(output_is_directory_target(dir / "absent", (dir / "absent/\xE3\x80\x80").string()));
}

TEST(NormalForm, DotsAndSeparatorsButNotParentSteps) {
    // The ".." stays, because "a" may be a link, and then "a/../b" is not the same place as "b".
    EXPECT_EQ(normal_form("./a//b/./c/").string(), "a/b/c");
    EXPECT_EQ(normal_form("a/../b").string(), "a/../b");
    EXPECT_EQ(normal_form("./").string(), ".");
    EXPECT_EQ(normal_form("").string(), ".");
    EXPECT_EQ(normal_form("//x/").string(), "/x");
}

// The general case: every listed path must land strictly inside out/qwen-asr.
TEST(ContainedDownloadTarget, RefusesEveryClimbOutOfTheModelDirectory) {
    // Landing on the model's directory itself is refused too, as "a/.." and "" do. "a/../../b"
    // steps into a, back, then out to out/b. The strings with a zero byte are given their lengths,
    // since a plain literal would end at that byte.
    const std::string refused[] = {
        "/../other/a.bin", "..", "/..", "../a", "a/../..", "a/../../b", "a/b/../../..", "a/../../../b",
        "..//a", "a//..//..//b", "./..", "a/./../..", "a/..", "a/b/../..", ".", "/", "", "//", "///./",
        "./.", "a/..//", std::string("a\0b", 3), std::string("x/../..\0y", 9),
    };
    const fs::path output = "out";
    for (const std::string& listed : refused) {
        EXPECT_THROW(contained_download_target("qwen-asr", std::nullopt, output, "out", listed, 2),
                     tarvik::InvalidValueError)
            << listed;
    }
}

TEST(ContainedDownloadTarget, AcceptsNamesThatOnlyLookLikeClimbs) {
    // Only a whole component equal to ".." climbs, and a climb that stays inside is resolved:
    // "/a/b/../../c" becomes c. A backslash in a listed path is an ordinary character here, so the
    // last entry is one odd file name, although the exact comparison treats it as a separator.
    const std::pair<std::string, std::string> accepted[] = {
        {"/..foo", "out/qwen-asr/..foo"},
        {"/a..b", "out/qwen-asr/a..b"},
        {"/foo..", "out/qwen-asr/foo.."},
        {"/.../a", "out/qwen-asr/.../a"},
        {"/.hidden", "out/qwen-asr/.hidden"},
        {"/a/../b", "out/qwen-asr/b"},
        {"/a/b/../../c", "out/qwen-asr/c"},
        {"//a//./b", "out/qwen-asr/a/b"},
        {"/..\\..\\x", "out/qwen-asr/..\\..\\x"},
    };
    for (const auto& [listed, path] : accepted) {
        const DownloadTarget target =
            contained_download_target("qwen-asr", std::nullopt, "out", "out", listed, 2);
        EXPECT_EQ(target.path.string(), path) << listed;
    }
    // What the user is told keeps the listed ".." steps.
    EXPECT_EQ(contained_download_target("qwen-asr", std::nullopt, "out", "out", "/a/../b", 2).shown.string(),
              "out/qwen-asr/a/../b");
}

TEST(ContainedDownloadTarget, ExactFileIntoDirectoryTakesOnlyAFileName) {
    TempDir dir;
    const fs::path output = dir.path();
    // A request that matches its only record exactly but ends in no file name.
    for (const std::string listed : {"/a/..", "/..", "/a/.", "/."}) {
        // Without its leading slash the request equals the listed path, and with one record that
        // makes it the exact case.
        const std::string requested = listed.substr(1);
        EXPECT_THROW(contained_download_target("qwen-asr", requested, output, output.string(), listed, 1),
                     tarvik::InvalidValueError)
            << listed;
    }
    // The exact case climbs nowhere: only the last component is used.
    const DownloadTarget climbing =
        contained_download_target("qwen-asr", "../../etc/passwd", output, output.string(), "/../../etc/passwd", 1);
    EXPECT_EQ(climbing.path, output / "passwd");
    // "..foo" begins with dots but is a real file name, so it is taken.
    const DownloadTarget dotted =
        contained_download_target("qwen-asr", "x/..foo", output, output.string(), "/x/..foo", 1);
    EXPECT_EQ(dotted.path, output / "..foo");
}

TEST(ContainedDownloadTarget, ExactFileToAFileNameIsTheUsersChoice) {
    // The output neither ends in a separator nor is an existing directory, so it names the file.
    // The listed path then plays no part in the target, and its ".." ending does no harm. The
    // output may itself climb, as the user typed it.
    const DownloadTarget target =
        contained_download_target("qwen-asr", "a/..", "../mine.bin", "../mine.bin", "/a/..", 1);
    EXPECT_EQ(target.path.string(), "../mine.bin");
}

// The output folder is resolved once per run; the folders below it are still
// looked at for every file, so a link planted after the first file is
// refused as one planted before the run, and one that stays inside passes.
TEST(OutputFolder, LinksBelowItAreJudgedForEveryFileAfterItIsResolved) {
    TempDir tmp;
    fs::create_directories(tmp / "elsewhere");
    const fs::path typed = tmp / "out";
    // Created before the folder exists, so there is nothing to resolve yet.
    const OutputFolder folder(typed);
    // Decided once and reused for every verdict below, so a verdict can change only through what
    // is on disk.
    const DownloadTarget target = decide_download_target("m", std::nullopt, typed, typed.string(), "/a/b/c.bin", 2);
    // Only InvalidValueError counts as a refusal; another exception escapes and fails the test.
    const auto judged = [&] {
        try {
            refuse_leaving_links(folder, target, "/a/b/c.bin");
            return std::string("accepted");
        } catch (const tarvik::InvalidValueError&) {
            return std::string("refused");
        }
    };
    EXPECT_EQ(judged(), "accepted");  // nothing there yet
    // A check made while the folder is absent leaves it unresolved. The first check after it
    // appears fills it in.
    EXPECT_EQ(folder.resolved(), nullptr);
    fs::create_directories(typed / "m" / "a");
    fs::create_directories(typed / "m" / "inside");
    EXPECT_EQ(judged(), "accepted");
    ASSERT_NE(folder.resolved(), nullptr);
    EXPECT_EQ(*folder.resolved(), fs::canonical(typed));

    // The link is out/m/a/b, so a relative path starts from out/m/a. "../inside" is out/m/inside,
    // while "../../../elsewhere" climbs to the temporary folder and leaves. The fourth passes
    // through out but ends in out/m/inside: where a link ends is what counts.
    const struct {
        const char* leads_to;
        const char* verdict;
    } links[] = {
        {"../inside", "accepted"},
        {"../../../elsewhere", "refused"},
        {"", "refused"},  // the absolute path of elsewhere
        {"../inside/../../m/inside", "accepted"},
        {"../../..", "refused"},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.leads_to);
        // Removes the link itself, not what it leads to. On the first pass there is none, and
        // remove then just returns false.
        fs::remove(typed / "m" / "a" / "b");
        const fs::path to = *link.leads_to ? fs::path(link.leads_to) : tmp / "elsewhere";
        fs::create_directory_symlink(to, typed / "m" / "a" / "b");
        EXPECT_EQ(judged(), link.verdict);
    }
}
