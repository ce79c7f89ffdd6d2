// models download: a whole model, one directory or one file, one progress
// row per file, each file resuming from its partial file.
#include <fmt/format.h>

#include "cli/download_listing.hpp"
#include "cli/download_run.hpp"
#include "cli/download_targets.hpp"
#include "cli/frame.hpp"
#include "cli/handlers.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"

namespace cli {

void download_model(const std::string& model_name, const OptText& remote_path, const std::string& output_raw,
                    const OptText& version, const OptText& debug) {
    with_transfer_client(debug, [&](ZentrelApi& api) {
        const std::filesystem::path output = local_output_path(output_raw);

        // The listing, then where each file lands, then the transfers.
        const std::deque<ListedFile> files = list_matching_files(api, model_name, version, remote_path);
        const tarvik::PartialFiles partials = partial_files_of(files, model_name, output);

        console::Progress progress(console::console());
        const ProgressBinding binding(api, progress);
        // Several at once print as if they had run one after the other.
        if (api.client().capacity() > 1) progress.keep_listed_order();
        const DownloadRequest request{model_name, remote_path, output, output_raw, version};
        DownloadRun(api, request, files, partials, progress).run();
        progress.stop();
    });
}

}  // namespace cli
