// The plan of a download: each listed file's target and partial file,
// decided once from the whole listing, and the failure of a file the rules
// refuse, carried to its turn.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/download_plan.hpp"
#include "tarvik/shared/errors.hpp"

using namespace cli;
namespace fs = std::filesystem;

namespace {

/// One planned file as the table writes it: "target <- shown | partial",
/// shown only when it differs, or "refused: <kind>".
std::string written(const PlannedFile& file) {
    if (file.refused()) {
        try {
            std::rethrow_exception(file.refused());
        } catch (const tarvik::Error& e) {
            return std::string("refused: ") + e.kind();
        }
    }
    const DownloadTarget target = file.target();
    std::string text = target.path.string();
    if (target.shown != target.path) text += " <- " + target.shown.string();
    return text + " | " + file.partial().string();
}

struct Case {
    const char* name;
    std::optional<std::string> remote_path;  // as typed
    std::string output;
    std::vector<std::optional<std::string>> listed;  // filePath of each record; nullopt: none
    std::vector<std::string> planned;
};

TEST(DownloadPlan, DecidesEachTargetAndPartialFileOnceFromTheWholeListing) {
    const Case cases[] = {
        {"the model tree", std::nullopt, "out", {"/config.json", "/weights/a.bin"},
         {"out/qwen-asr/config.json | out/qwen-asr/config.json.part",
          "out/qwen-asr/weights/a.bin | out/qwen-asr/weights/a.bin.part"}},
        {"one exact file to a file name", "weights/a.bin", "mine.bin", {"/weights/a.bin"},
         {"mine.bin | mine.bin.part"}},
        {"a listed file named like another one's partial file", std::nullopt, "out", {"/w.bin", "/w.bin.part"},
         {"out/qwen-asr/w.bin | out/qwen-asr/w.bin.tarvik-part",
          "out/qwen-asr/w.bin.part | out/qwen-asr/w.bin.part.part"}},
        {"a climb resolved by name, shown as listed", std::nullopt, "out", {"/a/../b", "/c"},
         {"out/qwen-asr/b <- out/qwen-asr/a/../b | out/qwen-asr/b.part", "out/qwen-asr/c | out/qwen-asr/c.part"}},
        {"refused records keep their place", std::nullopt, "out", {"/../x", std::nullopt, "/ok"},
         {"refused: InvalidValueError", "refused: JsonDecodeError", "out/qwen-asr/ok | out/qwen-asr/ok.part"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<ListedFile> listed;
        for (const auto& path : c.listed) listed.push_back({path, nullptr, std::nullopt});
        const fs::path output = local_output_path(c.output);
        const DownloadRequest request{"qwen-asr", c.remote_path, output, c.output, std::nullopt};
        const DownloadPlan plan(std::move(listed), request);
        std::vector<std::string> planned;
        for (const PlannedFile& file : plan.files()) planned.push_back(written(file));
        EXPECT_EQ(planned, c.planned);
    }
}

}  // namespace
