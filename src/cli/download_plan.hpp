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
#include <string>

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

/// One listed file as planned. Held as text, with the names that follow
/// from the target left out, so a listing of millions costs little more
/// than its records.
class PlannedFile {
public:
    /// The path, size and hash as listed.
    const ListedFile& listed() const { return listed_; }
    /// Why it may not be downloaded (a record without a path, a path the
    /// rules refuse); null when it may.
    std::exception_ptr refused() const { return refused_; }

    /// Of a file not refused: its model path as listed, its target and its
    /// partial file.
    const std::string& remote() const { return *listed_.path; }
    DownloadTarget target() const;
    std::filesystem::path partial() const;

private:
    friend class DownloadPlan;
    ListedFile listed_;
    std::exception_ptr refused_;
    std::string path_;     // DownloadTarget::path
    std::string shown_;    // DownloadTarget::shown, when it is not `path_`
    std::string partial_;  // when it is not "<target>.part"
    Placement placement_ = Placement::ModelTree;
};

/// The listing's files, each planned, in the listing's order.
class DownloadPlan {
public:
    DownloadPlan(std::deque<ListedFile>&& listed, const DownloadRequest& request);

    const std::deque<PlannedFile>& files() const { return files_; }
    /// The names the whole listing decides (partial files, the place for
    /// bytes put aside, whether segment files are free to use).
    const tarvik::PartialFiles& partials() const { return partials_; }

private:
    std::deque<PlannedFile> files_;
    tarvik::PartialFiles partials_;
};

}  // namespace cli
