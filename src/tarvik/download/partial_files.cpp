#include "tarvik/download/partial_files.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace tarvik {
namespace fs = std::filesystem;
namespace {

uint64_t path_hash(const fs::path& path) { return std::hash<std::string_view>{}(path.native()); }

}  // namespace

fs::path default_partial_path(const fs::path& target) {
    fs::path partial = target;
    partial += ".part";
    return partial;
}

void PartialFiles::add_target(const fs::path& target) { targets_.push_back(path_hash(target)); }

void PartialFiles::seal() {
    std::sort(targets_.begin(), targets_.end());
    targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
    targets_.shrink_to_fit();
}

// A hash match that is not a real match only moves a partial file to its
// other, equally stable name; it can never mix two files up.
bool PartialFiles::listed(const fs::path& path) const {
    return std::binary_search(targets_.begin(), targets_.end(), path_hash(path));
}

fs::path PartialFiles::partial_for(const fs::path& target) const {
    fs::path partial = default_partial_path(target);
    for (int attempt = 1; listed(partial); ++attempt) {
        partial = target;
        partial += attempt == 1 ? std::string(".tarvik-part") : ".tarvik-part-" + std::to_string(attempt);
    }
    return partial;
}

fs::path PartialFiles::aside_for(const fs::path& target) const {
    fs::path aside = target;
    aside += ".mismatch";
    for (int attempt = 1; listed(aside); ++attempt) {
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
        if (segment.first != 0 && listed(download_segments::segment_file(partial, segment))) return {};
    }
    return segments;
}

}  // namespace tarvik
