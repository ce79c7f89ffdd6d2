// The fuzz targets' entry points, run on their seed corpora in the ordinary
// build: the readers take every seed with a refusal of their own kinds at
// most, and the entry points keep compiling wherever the readers move.
// (The targets themselves need clang and libFuzzer: scripts/fuzz.)
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_points.hpp"
#include "support/run_binary.hpp"
#include "tarvik/shared/errors.hpp"

namespace fs = std::filesystem;

namespace {

const struct EntryPoint {
    const char* target;
    void (*read)(std::string_view);
} ENTRY_POINTS[] = {
    {"server_conf", fuzz::read_server_conf},
    {"doctor_inspection", fuzz::inspect_server_conf},
    {"envelope", fuzz::read_envelope},
    {"models_list", fuzz::read_models_list},
    {"detail_view", fuzz::read_detail_view},
    {"download_listing", fuzz::read_download_listing},
    {"upload_plan", fuzz::read_upload_plan},
    {"completion", fuzz::read_completion},
    {"ranged_answer", fuzz::judge_ranged_answer},
    {"retry_after", fuzz::read_retry_after},
    {"model_paths", fuzz::place_model_paths},
    {"text_safety", fuzz::lay_out_text},
    {"table", fuzz::render_table},
};

TEST(FuzzSeeds, EveryTargetHasAnEntryPointAndSeedsItTakesWithoutAFault) {
    const fs::path corpus = TARVIK_FUZZ_CORPUS;
    std::set<std::string> targets;
    for (const auto& dir : fs::directory_iterator(corpus)) targets.insert(dir.path().filename().string());
    std::set<std::string> covered;
    for (const EntryPoint& entry : ENTRY_POINTS) {
        covered.insert(entry.target);
        size_t seeds = 0;
        for (const auto& seed : fs::directory_iterator(corpus / entry.target)) {
            SCOPED_TRACE(seed.path().string());
            ++seeds;
            try {
                entry.read(testing_support::read_file(seed.path()));
            } catch (const tarvik::Error&) {
            } catch (const nlohmann::json::exception&) {
            }
        }
        EXPECT_GT(seeds, 0U) << entry.target;
    }
    EXPECT_EQ(covered, targets);
}

}  // namespace
