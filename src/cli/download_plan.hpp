#pragma once
// What `models download` decides for each listed file before anything is
// fetched, once: where it lands (its target, by the rules of
// download_targets) and its partial file (named by the whole listing, so
// that no listed file is ever taken for another one's partial data). The
// keep step and the run carry these decisions; only the test of links on
// the disk waits for each file's turn. A file the rules refuse carries its
// failure, which comes out in its turn, after the files before it.

#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/by_index.hpp"
#include "cli/download_listing.hpp"
#include "cli/download_targets.hpp"
#include "cli/handlers.hpp"
#include "tarvik/download/partial_files.hpp"

namespace cli {

/// What the user asked for.
struct DownloadRequest {
    const std::string& model_name;
    const OptText& remote_path;
    const std::filesystem::path& output;
    const std::string& output_raw;
    const OptText& version;
    /// The output as the test of links reads it, resolved once per run.
    OutputFolder folder{output};
};

class DownloadPlan;

/// One listed file as planned, read from its plan: a listing of millions
/// keeps only its records, and each file's target and partial file are
/// derived from its listed path when asked for (by name only: no call on
/// the disk).
class PlannedFile {
public:
    /// Why it may not be downloaded (a record without a path, a path the
    /// rules refuse); null when it may.
    std::exception_ptr refused() const;

    /// The record as listed: its `fileSize` (file_size_of; readable_size_of),
    /// its MD5 (file_md5_of) and a `contentHash` that is no MD5.
    std::optional<int64_t> listed_size() const;
    std::optional<int64_t> readable_size() const;
    std::optional<std::string> listed_md5() const;
    const std::optional<std::string>& unusable_hash() const;

    /// Of a file not refused: its model path as listed, its target and its
    /// partial file.
    std::string_view remote() const;
    DownloadTarget target() const;
    std::filesystem::path partial() const;
    /// The same, given its target() (which need not be derived again).
    std::filesystem::path partial(const DownloadTarget& target) const;

private:
    friend class PlannedFiles;
    PlannedFile(const DownloadPlan& plan, size_t index) : plan_(&plan), index_(index) {}
    const DownloadPlan* plan_;
    size_t index_;
};

/// The planned files in the listing's order.
class PlannedFiles {
public:
    class Iterator {
    public:
        PlannedFile operator*() const { return (*files_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

    private:
        friend class PlannedFiles;
        Iterator(const PlannedFiles& files, size_t index) : files_(&files), index_(index) {}
        const PlannedFiles* files_;
        size_t index_;
    };

    explicit PlannedFiles(const DownloadPlan& plan) : plan_(&plan) {}
    size_t size() const;
    PlannedFile operator[](size_t index) const { return {*plan_, index}; }
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, size()}; }

private:
    const DownloadPlan* plan_;
};

/// The listing's files, each planned, in the listing's order.
class DownloadPlan {
public:
    DownloadPlan(ListedFiles&& listed, const DownloadRequest& request);
    DownloadPlan(std::deque<ListedFile>&& listed, const DownloadRequest& request);

    PlannedFiles files() const { return PlannedFiles(*this); }
    /// The names the whole listing decides (partial files, the place for
    /// bytes put aside, whether segment files are free to use).
    const tarvik::PartialFiles& partials() const { return partials_; }

private:
    friend class PlannedFile;
    friend class PlannedFiles;
    DownloadTarget target_of(size_t index) const;

    ListedFiles listed_;
    // What the targets follow from.
    std::string model_name_;
    OptText remote_path_;
    std::filesystem::path output_;
    std::string output_raw_;
    /// The target of a listing's only file: it alone may depend on the
    /// disk (whether the output is a folder), so it is decided once.
    std::optional<DownloadTarget> only_target_;
    // The few files that are refused or whose partial file is not
    // "<target>.part", by index in the listing's order.
    ByIndex<std::exception_ptr> refused_;
    ByIndex<std::string> moved_partials_;
    tarvik::PartialFiles partials_;
};

}  // namespace cli
