#pragma once
// The transfers of one `models download`: the listed files in the listing's
// order, each by one request or, when big, by ranged segments, up to the
// client's jobs at once; with one at a time, one file after the other.
// What is printed comes out in the listing's order whatever finishes first.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/download_plan.hpp"
#include "console/progress.hpp"
#include "tarvik/api/download_transfer.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

namespace cli {

class DownloadRun {
public:
    /// `kept`: one flag per listed file whose target is already right; it
    /// is reported and left as it is.
    DownloadRun(tarvik::api::ZentrelApi& api, const DownloadRequest& request, const DownloadPlan& plan,
                const std::vector<bool>& kept, console::Progress& progress);
    ~DownloadRun();

    /// Downloads every listed file; the first failure leaves once the
    /// transfers under way have ended, after the resume hint when a partial
    /// file holds data.
    void run();

private:
    struct File;
    struct Planned {
        std::string remote;
        DownloadTarget target;
        std::string heading;
    };

    void show_total();
    bool start_next();
    bool start_ready_segment();
    Planned plan_next();
    void start_file(Planned planned, const PlannedFile& planned_file);
    tarvik::api::DownloadEvents events_of(File& file);
    void file_settled(File& file, std::exception_ptr error);
    void settle(File& file);
    void fail(std::exception_ptr error, bool data_left);
    void leave_rest(std::exception_ptr failure);
    void record(File& file, std::exception_ptr failure);
    void record_kept(const Planned& planned, const PlannedFile& file);
    bool folder_new(const std::filesystem::path& folder);

    tarvik::api::ZentrelApi& api_;
    const DownloadRequest& request_;
    const PlannedFiles files_;
    const tarvik::PartialFiles& partials_;
    const std::vector<bool>& kept_;
    console::Progress& progress_;
    tarvik::TransferLoop loop_;
    size_t next_ = 0;                                 // the next listed file
    std::optional<Planned> waiting_;                  // its target is busy
    std::set<std::string> busy_targets_;              // two records naming one target never run at once
    std::deque<std::shared_ptr<File>> under_way_;     // files with requests still to send
    bool partial_left_ = false;
    bool set_aside_ = false;  // bytes that failed their check were moved aside
    std::filesystem::path seen_folder_;  // the folder of the last file started
    bool seen_folder_new_ = false;       // and whether it was missing when asked
};

}  // namespace cli
