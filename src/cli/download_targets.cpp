#include "cli/download_targets.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/text.hpp"

namespace cli {
namespace fs = std::filesystem;

namespace {

std::string_view without_leading_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

// A path ending in a slash gives an empty name, which contained_download_target refuses.
std::string_view last_component(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Each text between slashes, empty ones included, in order: without a
// list of them, as every target of a long listing goes through here.
template <typename Each>
void for_each_component(std::string_view path, Each each) {
    size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        each(path.substr(start, end - start));
        start = end + 1;
    }
}

Placement placement_for(const std::optional<std::string>& remote_path, const fs::path& output, std::string_view output_raw,
              std::string_view remote_file_path, size_t file_count) {
    const bool exact = remote_path && !remote_path->empty() && file_count == 1 &&
                       is_exact_file_download(*remote_path, remote_file_path);
    if (!exact) return Placement::ModelTree;
    return output_is_directory_target(output, output_raw) ? Placement::IntoDirectory : Placement::ToFileName;
}

// Joined as text because the path operator "/" would drop the base if the right side began with a
// slash.
std::string join(const fs::path& base, std::string_view a, std::string_view b = {}) {
    std::string out = base.string();
    out += '/';
    out += a;
    if (!b.empty()) {
        out += '/';
        out += b;
    }
    return out;
}

// Must not return: contained_download_target dereferences its planned path right after calling
// this.
[[noreturn]] void refuse(std::string_view remote_file_path, std::string_view why_zh, std::string_view why_en) {
    throw tarvik::InvalidValueError(fmt::format("拒绝下载 {}：{} / refusing to download {}: {}", remote_file_path,
                                                why_zh, remote_file_path, why_en));
}

// The listed path read component by component, each ".." taking back the
// one before it. Empty when the path climbs above its start or ends there.
std::optional<std::string> contained_relative(std::string_view relative) {
    std::vector<std::string_view> kept;
    bool climbs_out = false;
    for_each_component(relative, [&kept, &climbs_out](std::string_view part) {
        if (part.empty() || part == ".") return;
        if (part != "..") {
            kept.push_back(part);
        } else if (kept.empty()) {
            climbs_out = true;
        } else {
            kept.pop_back();
        }
    });
    if (climbs_out || kept.empty()) return std::nullopt;
    std::string out;
    for (std::string_view part : kept) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Compared by whole components, so "/out2" does not lie within "/out" although the text begins the
// same. Both paths are expected in canonical form.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

// Directories that already exist between the output and the target must not
// lead elsewhere through a link: the file would then be written outside the
// folder the user chose. The output itself, as typed, may be a link. A
// folder that is no link resolves to its parent's resolution and its name,
// so only links (and a climb) are asked of the disk beyond one status each.
void refuse_links_leaving(const OutputFolder& folder, const fs::path& target, std::string_view remote_file_path) {
    const fs::path* root = folder.resolved();
    if (root == nullptr) return;  // nothing exists below an output that does not exist
    const fs::path& output = folder.typed();
    fs::path walked = output;
    fs::path resolved = *root;
    for (const fs::path& component : target.parent_path().lexically_relative(output)) {
        if (component == ".") continue;
        walked /= component;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(walked, error);
        if (error || !fs::exists(status)) return;
        if (fs::is_symlink(status) || component == "..") {
            resolved = fs::canonical(walked, error);
        } else {
            resolved /= component;
        }
        if (error || !lies_within(resolved, *root)) {
            throw tarvik::InvalidValueError(fmt::format(
                "拒绝下载 {}：目录 {} 指向输出目录之外 / refusing to download {}: the directory '{}' leads "
                "outside the output folder",
                remote_file_path, walked.string(), remote_file_path, walked.string()));
        }
    }
}

}  // namespace

bool is_exact_file_download(std::string_view remote_path, std::string_view remote_file_path) {
    const std::string requested = normalize_model_path(remote_path);
    // A request that is empty or ends in a slash asks for a directory, so it never counts as an
    // exact file.
    if (requested.empty() || requested.back() == '/') return false;
    return requested == normalize_model_path(remote_file_path);
}

bool output_is_directory_target(const fs::path& output, std::string_view output_raw) {
    // The text as typed is needed because normal_form drops the trailing slash from `output`. That
    // slash marks a directory even when none exists there yet.
    const std::string slashed = tarvik::slashes_for_backslashes(output_raw);
    const std::string_view trimmed = tarvik::text::trim_utf8(slashed);
    if (!trimmed.empty() && trimmed.back() == '/') return true;
    std::error_code error;
    return fs::is_directory(output, error);
}

fs::path normal_form(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::string out = absolute ? "/" : "";
    out.reserve(path.size());
    for_each_component(path, [&out](std::string_view part) {
        if (part.empty() || part == ".") return;
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    });
    return out.empty() ? fs::path(".") : fs::path(out);
}

fs::path local_output_path(std::string_view output_raw) { return normal_form(output_raw); }

fs::path resolve_download_target(const std::string& model_name, const std::optional<std::string>& remote_path,
                                 const fs::path& output, std::string_view output_raw,
                                 std::string_view remote_file_path, size_t file_count) {
    const std::string_view relative = without_leading_slashes(remote_file_path);
    switch (placement_for(remote_path, output, output_raw, remote_file_path, file_count)) {
        case Placement::IntoDirectory: return normal_form(join(output, last_component(relative)));
        case Placement::ToFileName: return normal_form(output.string());
        case Placement::ModelTree: break;
    }
    return normal_form(join(output, model_name, relative));
}

// Works on text alone and returns empty instead of throwing, so partial_files_of can plan a whole
// listing before any file is refused. contained_download_target takes its tree path from here too,
// which keeps the planned and the written targets the same.
std::optional<fs::path> planned_tree_target(const std::string& model_name, const fs::path& output,
                                            std::string_view remote_file_path) {
    if (remote_file_path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::optional<std::string> inside = contained_relative(without_leading_slashes(remote_file_path));
    if (!inside) return std::nullopt;
    return normal_form(join(output, model_name, *inside));
}

DownloadTarget decide_download_target(const std::string& model_name, const std::optional<std::string>& remote_path,
                                      const fs::path& output, std::string_view output_raw,
                                      std::string_view remote_file_path, size_t file_count) {
    const std::string_view relative = without_leading_slashes(remote_file_path);
    // A NUL would cut the path short where the system reads it.
    if (remote_file_path.find('\0') != std::string_view::npos) refuse(remote_file_path, "路径含有 NUL 字符", "the path holds a NUL character");
    DownloadTarget target;
    target.shown = resolve_download_target(model_name, remote_path, output, output_raw, remote_file_path,
                                           file_count);
    target.placement = placement_for(remote_path, output, output_raw, remote_file_path, file_count);
    switch (target.placement) {
        case Placement::ToFileName:
            // The user named the file; the listed path decides nothing.
            target.path = target.shown;
            return target;
        case Placement::IntoDirectory: {
            const std::string_view name = last_component(relative);
            if (name.empty() || name == "." || name == "..") refuse(remote_file_path, "不是文件名", "not a file name");
            target.path = target.shown;
            return target;
        }
        case Placement::ModelTree: break;
    }
    const std::optional<fs::path> planned = planned_tree_target(model_name, output, remote_file_path);
    if (!planned) refuse(remote_file_path, "路径超出模型目录", "the path leaves the model directory");
    target.path = *planned;
    return target;
}

// Only the model tree has folders of the listing's between the output and
// the target.
void refuse_leaving_links(const OutputFolder& output, const DownloadTarget& target,
                          std::string_view remote_file_path) {
    if (target.placement == Placement::ModelTree) refuse_links_leaving(output, target.path, remote_file_path);
}

void refuse_leaving_links(const fs::path& output, const DownloadTarget& target, std::string_view remote_file_path) {
    refuse_leaving_links(OutputFolder(output), target, remote_file_path);
}

// Until something exists at the output one status tells so; once it does,
// it is resolved for the rest of the run.
const fs::path* OutputFolder::resolved() const {
    if (resolved_) return &*resolved_;
    std::error_code error;
    if (!fs::exists(fs::status(typed_, error))) return nullptr;
    fs::path root = fs::canonical(typed_, error);
    if (error) return nullptr;
    resolved_ = std::move(root);
    return &*resolved_;
}

DownloadTarget contained_download_target(const std::string& model_name,
                                         const std::optional<std::string>& remote_path, const fs::path& output,
                                         std::string_view output_raw, std::string_view remote_file_path,
                                         size_t file_count) {
    DownloadTarget target =
        decide_download_target(model_name, remote_path, output, output_raw, remote_file_path, file_count);
    refuse_leaving_links(output, target, remote_file_path);
    return target;
}

}  // namespace cli
