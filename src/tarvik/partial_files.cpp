/*
 * Names the partial file of each target in two passes: defaults first, then substitutes for
 * targets whose default is itself a target.
 */
#include "tarvik/partial_files.hpp"

#include <set>
#include <string>

namespace tarvik {
namespace fs = std::filesystem;

fs::path default_partial_path(const fs::path& target) {
    fs::path partial = target;
    partial += ".part";
    return partial;
}

std::vector<fs::path> partial_paths_for(const std::vector<fs::path>& targets) {
    const std::set<fs::path> listed(targets.begin(), targets.end());
    std::set<fs::path> taken = listed;
    std::vector<fs::path> partials(targets.size());
    std::vector<size_t> colliding;
    for (size_t i = 0; i < targets.size(); ++i) {
        const fs::path partial = default_partial_path(targets[i]);
        // With targets w.bin and w.bin.part, w.bin waits for the second pass, while w.bin.part
        // gets w.bin.part.part at once.
        if (listed.count(partial) != 0) {
            colliding.push_back(i);
            continue;
        }
        partials[i] = partial;
        taken.insert(partial);
    }
    // Runs after the defaults are in `taken`, so a substitute can hit neither a target nor a
    // default. insert() tests and reserves a name in one step: w.bin gets w.bin.tarvik-part.
    for (const size_t i : colliding) {
        for (int attempt = 1;; ++attempt) {
            fs::path candidate = targets[i];
            candidate += attempt == 1 ? std::string(".tarvik-part") : ".tarvik-part-" + std::to_string(attempt);
            if (taken.insert(candidate).second) {
                partials[i] = candidate;
                break;
            }
        }
    }
    return partials;
}

}  // namespace tarvik
