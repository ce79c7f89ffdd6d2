#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarvik/download/partial_files.hpp"

namespace fs = std::filesystem;

namespace {

// One listing, the target asked about and the partial path expected for it.
struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::string target;
    std::string partial;
};

TEST(PartialFiles, NeverATargetOfTheSameListing) {
    const std::vector<Case> cases = {
        {"alone", {"m/w.bin"}, "m/w.bin", "m/w.bin.part"},
        {"partial name listed too", {"m/w.bin", "m/w.bin.part"}, "m/w.bin", "m/w.bin.tarvik-part"},
        {"the listed .part file keeps its own", {"m/w.bin", "m/w.bin.part"}, "m/w.bin.part", "m/w.bin.part.part"},
        {"fallback names listed as well",
         {"m/w.bin", "m/w.bin.part", "m/w.bin.tarvik-part", "m/w.bin.tarvik-part-2"},
         "m/w.bin",
         "m/w.bin.tarvik-part-3"},
        {"same name in another folder does not count", {"m/a/w.bin", "m/b/w.bin.part"}, "m/a/w.bin",
         "m/a/w.bin.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik::PartialFiles partials;
        for (const auto& target : c.listed) partials.add_target(target);
        partials.seal();
        EXPECT_EQ(partials.partial_for(c.target), fs::path(c.partial));
        // The quick question agrees with the names.
        EXPECT_EQ(partials.default_partial_free(c.target), c.partial == c.target + ".part");
    }
}

TEST(PartialFiles, OrderOfTheListingChangesNothing) {
    tarvik::PartialFiles forward;
    tarvik::PartialFiles backward;
    for (const char* target : {"m/w.bin", "m/w.bin.part"}) forward.add_target(target);
    for (const char* target : {"m/w.bin.part", "m/w.bin"}) backward.add_target(target);
    forward.seal();
    backward.seal();
    // Both targets are compared, since each has the other's name to avoid or to ignore.
    for (const char* target : {"m/w.bin", "m/w.bin.part"}) {
        EXPECT_EQ(forward.partial_for(target), backward.partial_for(target));
    }
}

}  // namespace
