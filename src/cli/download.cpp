// models download: a whole model, one directory or one file, one progress
// row per file, each file resuming from its partial file.
#include <fmt/format.h>

#include "cli/download_keep.hpp"
#include "cli/download_listing.hpp"
#include "cli/download_plan.hpp"
#include "cli/download_room.hpp"
#include "cli/download_run.hpp"
#include "cli/download_targets.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"

namespace cli {

void download_model(const std::string& model_name, const OptText& remote_path, const std::string& output_raw,
                    const OptText& version, const OptText& debug) {
    with_transfer_client(debug, [&](ZentrelApi& api, const tarvik::config::SettingValues& settings) {
        const std::filesystem::path output = local_output_path(output_raw);
        const tarvik::PathFilter filter = settings.path_filter();

        // The listing as filtered, where each file lands, which are already
        // there and whether the rest fits, then the transfers.
        const DownloadRequest request{model_name, remote_path, output, output_raw, version};
        const DownloadPlan plan(list_matching_files(api, model_name, version, remote_path, filter), request);
        const std::vector<bool> kept = targets_already_right(plan.files(), request, api.client().jobs());
        check_room_for(plan, kept, api.client().jobs());

        console::Progress progress(console::console());
        const ProgressBinding binding(api, progress);
        // Several at once print as if they had run one after the other.
        if (api.client().jobs() > 1) progress.keep_listed_order();
        DownloadRun(api, request, plan, kept, progress).run();
        progress.stop();
    });
}

}  // namespace cli
