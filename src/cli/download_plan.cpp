#include "cli/download_plan.hpp"

#include <utility>

namespace cli {

namespace fs = std::filesystem;

DownloadTarget PlannedFile::target() const {
    const fs::path path = path_;
    return {shown_.empty() ? path : fs::path(shown_), path, placement_};
}

fs::path PlannedFile::partial() const {
    return partial_.empty() ? tarvik::default_partial_path(path_) : fs::path(partial_);
}

// Every target first, then the partial files: a partial file's name depends
// on every target of the listing. Only a listing of several files can hold
// two targets (they are then all in the model tree).
DownloadPlan::DownloadPlan(std::deque<ListedFile>&& listed, const DownloadRequest& request) {
    const size_t count = listed.size();
    while (!listed.empty()) {
        PlannedFile& file = files_.emplace_back();
        file.listed_ = std::move(listed.front());
        listed.pop_front();
        try {
            const DownloadTarget target =
                decide_download_target(request.model_name, request.remote_path, request.output, request.output_raw,
                                       file_path_of(file.listed_), count);
            file.path_ = target.path.native();
            if (target.shown.native() != target.path.native()) file.shown_ = target.shown.native();
            file.placement_ = target.placement;
        } catch (...) {
            file.refused_ = std::current_exception();
            continue;
        }
        if (count > 1) partials_.add_target(file.path_);
    }
    partials_.seal();
    for (PlannedFile& file : files_) {
        if (file.refused_) continue;
        if (!partials_.default_partial_free(file.path_)) file.partial_ = partials_.partial_for(file.path_).native();
    }
}

}  // namespace cli
