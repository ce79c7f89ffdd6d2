#pragma once
// Where an unfinished download collects its bytes. Normally "<target>.part";
// when a listing also holds a file whose target is that very name (a model
// with both "w.bin" and "w.bin.part"), the finished file must never be taken
// for the other one's partial data, so that partial data moves to a name no
// listed target uses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/download/segments.hpp"

namespace tarvik {

/// "<target>.part": the target's last component with ".part" appended.
std::filesystem::path default_partial_path(const std::filesystem::path& target);

/// The partial paths of one listing. Holds a hash per listed target, not the
/// paths, so a listing of millions of files costs a few bytes per file.
class PartialFiles {
public:
    /// Records one listed file's target; call seal() after the last one.
    void add_target(const std::filesystem::path& target);
    void seal();

    /// The default partial path unless that is a listed target, then the
    /// first of "<target>.tarvik-part", "<target>.tarvik-part-2", ... that is
    /// not. Depends only on the listing, so every run over the same listing
    /// picks the same name and resumes from it.
    std::filesystem::path partial_for(const std::filesystem::path& target) const;
    /// Whether partial_for(target) is the default partial path, as it nearly
    /// always is: asked without building paths, for the files of a long
    /// listing.
    bool default_partial_free(std::string_view target) const;
    /// Whether no listed target is named as a default partial path is, so
    /// that every default partial path is free.
    bool defaults_free() const { return !named_like_partials_; }

    /// Where downloaded bytes that do not match the listed hash are put
    /// aside: "<target>.mismatch" unless that is a listed target, then the
    /// first of "<target>.tarvik-mismatch", "...-2", ... that is not. Never
    /// a name a partial file takes (those end in ".part" or a part suffix).
    std::filesystem::path aside_for(const std::filesystem::path& target) const;

    /// The segment layout of `target` when it may be fetched in segments:
    /// a known size above the threshold and no segment file name that is a
    /// listed target (a finished file is never taken for segment data).
    std::vector<download_segments::Segment> segments_for(const std::filesystem::path& target,
                                                         std::optional<int64_t> size) const;

private:
    bool listed(std::string_view path) const;
    std::vector<uint64_t> targets_;  // sorted hashes of the listed targets
    bool named_like_partials_ = false;
};

}  // namespace tarvik
