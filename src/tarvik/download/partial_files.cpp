/*
 * Picks names for partial, set-aside and segment files that no target of the listing uses. Targets
 * go in as hashes, seal() sorts them, and every check is then a binary search, so a check made
 * before seal() could miss a target.
 */
#include "tarvik/download/partial_files.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace tarvik {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view PARTIAL_SUFFIX = ".part";

// std::hash promises equal results only within one run of a program, so these values must stay in
// memory.
uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

fs::path default_partial_path(const fs::path& target) {
    fs::path partial = target;
    partial += PARTIAL_SUFFIX;
    return partial;
}

void PartialFiles::add_target(const fs::path& target) {
    targets_.push_back(path_hash(target.native()));
    if (target.native().ends_with(PARTIAL_SUFFIX)) named_like_partials_ = true;
}

void PartialFiles::seal() {
    std::sort(targets_.begin(), targets_.end());
    // A target listed twice leaves one hash.
    targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
    targets_.shrink_to_fit();
}

// A hash match that is not a real match only moves a partial file to its
// other, equally stable name; it can never mix two files up.
bool PartialFiles::listed(std::string_view path) const {
    return std::binary_search(targets_.begin(), targets_.end(), path_hash(path));
}

bool PartialFiles::default_partial_free(std::string_view target) const {
    if (targets_.empty()) return true;
    std::string partial;
    partial.reserve(target.size() + PARTIAL_SUFFIX.size());
    partial.append(target).append(PARTIAL_SUFFIX);  // what default_partial_path's += gives
    return !listed(partial);
}

fs::path PartialFiles::partial_for(const fs::path& target) const {
    fs::path partial = default_partial_path(target);
    // With "w.bin.part" listed, "w.bin" gets "w.bin.tarvik-part"; if that is listed too, attempt 2
    // gives "w.bin.tarvik-part-2". Each try starts again from the target, so suffixes never pile
    // up.
    for (int attempt = 1; listed(partial.native()); ++attempt) {
        partial = target;
        partial += attempt == 1 ? std::string(".tarvik-part") : ".tarvik-part-" + std::to_string(attempt);
    }
    return partial;
}

fs::path PartialFiles::aside_for(const fs::path& target) const {
    fs::path aside = target;
    aside += ".mismatch";
    for (int attempt = 1; listed(aside.native()); ++attempt) {
        aside = target;
        aside += attempt == 1 ? std::string(".tarvik-mismatch") : ".tarvik-mismatch-" + std::to_string(attempt);
    }
    return aside;
}

std::vector<download_segments::Segment> PartialFiles::segments_for(const fs::path& target,
                                                                   std::optional<int64_t> size) const {
    if (!size) return {};
    std::vector<download_segments::Segment> segments = download_segments::layout(*size);
    const fs::path partial = partial_for(target);
    for (const download_segments::Segment& segment : segments) {
        // The segment at offset 0 is skipped because its bytes belong in the partial file, whose
        // name partial_for() has already kept clear. One clash among the others gives up the whole
        // layout.
        if (segment.first != 0 && listed(download_segments::segment_file(partial, segment).native())) return {};
    }
    return segments;
}

}  // namespace tarvik
