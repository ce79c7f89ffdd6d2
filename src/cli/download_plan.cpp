#include "cli/download_plan.hpp"

#include <utility>

namespace cli {

namespace fs = std::filesystem;

std::exception_ptr PlannedFile::refused() const {
    const std::exception_ptr* failure = plan_->refused_.find(index_);
    return failure != nullptr ? *failure : nullptr;
}

std::optional<int64_t> PlannedFile::listed_size() const { return plan_->listed_.file_size(index_); }
std::optional<int64_t> PlannedFile::readable_size() const { return plan_->listed_.readable_size(index_); }
std::optional<std::string> PlannedFile::listed_md5() const { return plan_->listed_.md5(index_); }
const std::optional<std::string>& PlannedFile::unusable_hash() const { return plan_->listed_.unusable_hash(index_); }
std::string_view PlannedFile::remote() const { return plan_->listed_.file_path(index_); }

DownloadTarget PlannedFile::target() const { return plan_->target_of(index_); }

fs::path PlannedFile::partial() const {
    if (const std::string* moved = plan_->moved_partials_.find(index_)) return *moved;
    return tarvik::default_partial_path(target().path);
}

fs::path PlannedFile::partial(const DownloadTarget& target) const {
    if (const std::string* moved = plan_->moved_partials_.find(index_)) return *moved;
    return tarvik::default_partial_path(target.path);
}

size_t PlannedFiles::size() const { return plan_->listed_.size(); }

// Of several files every target is in the model tree and follows from the
// listed path by name alone, the same each time it is derived.
DownloadTarget DownloadPlan::target_of(size_t index) const {
    if (only_target_) return *only_target_;
    return decide_download_target(model_name_, remote_path_, output_, output_raw_, listed_.file_path(index),
                                  listed_.size());
}

// Every target first, then the partial files: a partial file's name depends
// on every target of the listing. Only a listing of several files can hold
// two targets (they are then all in the model tree).
DownloadPlan::DownloadPlan(ListedFiles&& listed, const DownloadRequest& request)
    : listed_(std::move(listed)),
      model_name_(request.model_name),
      remote_path_(request.remote_path),
      output_(request.output),
      output_raw_(request.output_raw) {
    const size_t count = listed_.size();
    std::vector<bool> refused(count, false);
    for (size_t index = 0; index < count; ++index) {
        try {
            const DownloadTarget target =
                decide_download_target(model_name_, remote_path_, output_, output_raw_, listed_.file_path(index), count);
            if (count == 1) only_target_ = target;
            if (count > 1) partials_.add_target(target.path);
        } catch (...) {
            refused_.add(index, std::current_exception());
            refused[index] = true;
        }
    }
    partials_.seal();
    if (count < 2 || partials_.defaults_free()) return;
    for (size_t index = 0; index < count; ++index) {
        if (refused[index]) continue;
        const std::string path = target_of(index).path.native();
        if (!partials_.default_partial_free(path)) moved_partials_.add(index, partials_.partial_for(path).native());
    }
}

DownloadPlan::DownloadPlan(std::deque<ListedFile>&& listed, const DownloadRequest& request)
    : DownloadPlan(
          [&listed] {
              ListedFiles files;
              for (ListedFile& file : listed) files.push_back(std::move(file));
              return files;
          }(),
          request) {}

}  // namespace cli
