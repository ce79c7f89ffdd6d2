#pragma once
// Where each listed file of a download lands, and the test that keeps every
// file inside the location the user chose. Listed paths are service text:
// they decide a local path only after passing that test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarvik/shared/model_path.hpp"

namespace cli {

using tarvik::normalize_model_path;

/// True when the typed remote path names exactly this listed file (compared
/// on normalised paths; a request ending with "/" never does).
bool is_exact_file_download(std::string_view remote_path, std::string_view remote_file_path);

/// True when the typed output ends with a separator, or exists as a
/// directory (links followed).
bool output_is_directory_target(const std::filesystem::path& output, std::string_view output_raw);

/// The path as shown to the user: "." components, repeated and trailing
/// separators dropped, ".." kept; "." when nothing is left.
std::filesystem::path normal_form(std::string_view path);

/// The local output path made from the typed --output ("" means ".").
std::filesystem::path local_output_path(std::string_view output_raw);

/// The target of one listed file, in normal form.
std::filesystem::path resolve_download_target(const std::string& model_name,
                                              const std::optional<std::string>& remote_path,
                                              const std::filesystem::path& output, std::string_view output_raw,
                                              std::string_view remote_file_path, size_t file_count);

/// Where a listed file lands when the listing holds several files (the model
/// tree), without touching the disk; nullopt when its path is refused.
std::optional<std::filesystem::path> planned_tree_target(const std::string& model_name,
                                                         const std::filesystem::path& output,
                                                         std::string_view remote_file_path);

/// How a listed file's target is placed: in the model tree under the
/// output, or - the request names exactly this one file - into the output
/// folder, or as the output itself (the user named the file).
enum class Placement { ModelTree, IntoDirectory, ToFileName };

struct DownloadTarget {
    /// What the user is told (normal form, ".." kept).
    std::filesystem::path shown;
    /// Where the file is written: the same place with the listed path's
    /// ".." resolved by name, so no existing link inside the output can
    /// redirect a climb.
    std::filesystem::path path;
    Placement placement = Placement::ModelTree;
};

/// resolve_download_target plus the containment test by name (of the disk
/// it reads only whether the output is a folder): throws InvalidValueError
/// for a listed path that would put the file outside output/model_name, or
/// (exact file into a directory) whose last component is not a real file
/// name.
DownloadTarget decide_download_target(const std::string& model_name, const std::optional<std::string>& remote_path,
                                      const std::filesystem::path& output, std::string_view output_raw,
                                      std::string_view remote_file_path, size_t file_count);

/// The output folder as the test of links reads it: resolved (links
/// followed) once something exists there, then kept for the run, so each
/// target walks only the folders below it.
class OutputFolder {
public:
    explicit OutputFolder(std::filesystem::path typed) : typed_(std::move(typed)) {}
    const std::filesystem::path& typed() const { return typed_; }
    /// Its resolved path; null while nothing exists at it.
    const std::filesystem::path* resolved() const;

private:
    std::filesystem::path typed_;
    mutable std::optional<std::filesystem::path> resolved_;
};

/// The containment test against the disk as it is now: throws
/// InvalidValueError, before anything is touched, when a folder that exists
/// between the output and a model-tree target leads outside the output
/// through a link. Run just before the file is looked at or written.
void refuse_leaving_links(const OutputFolder& output, const DownloadTarget& target,
                          std::string_view remote_file_path);
/// The same with the output resolved for this one test.
void refuse_leaving_links(const std::filesystem::path& output, const DownloadTarget& target,
                          std::string_view remote_file_path);

/// Both: decide_download_target, then refuse_leaving_links.
DownloadTarget contained_download_target(const std::string& model_name,
                                         const std::optional<std::string>& remote_path,
                                         const std::filesystem::path& output, std::string_view output_raw,
                                         std::string_view remote_file_path, size_t file_count);

}  // namespace cli
