#include "cli/download_room.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "console/size_text.hpp"
#include "tarvik/download/free_space.hpp"
#include "tarvik/download/segments.hpp"
#include "tarvik/shared/errors.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// The folder a target's bytes land in as it is now: its own folder, or the
// nearest one above it that exists (the download creates the rest).
std::optional<fs::path> existing_folder(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    while (!fs::is_directory(folder, error)) {
        if (!folder.has_relative_path() || folder == folder.parent_path()) return std::nullopt;
        folder = folder.parent_path();
        if (folder.empty()) folder = ".";
    }
    return folder;
}

// The folder as a user finds it: absolute, with no "." and no trailing "/".
std::string shown_folder(const fs::path& folder) {
    fs::path shown = fs::absolute(folder).lexically_normal();
    if (shown.filename().empty() && shown.has_relative_path()) shown = shown.parent_path();
    return shown.string();
}

struct Room {
    fs::path folder;  // the first one seen on this file system
    int64_t needed = 0;
};

// Where the files of one folder land, asked of the disk once for all of
// them (a listing keeps a folder's files together): the check is one look
// at the disk before the transfers, not a watch over it.
struct LandingFolder {
    fs::path of;                    // the targets' own folder
    std::optional<fs::path> folder;  // the nearest that exists, if any
    dev_t device = 0;

    bool find(const fs::path& target) {
        if (folder && target.parent_path() == of) return true;
        of = target.parent_path();
        folder = existing_folder(target);
        struct stat info {};
        if (folder && ::stat(folder->c_str(), &info) != 0) folder.reset();
        device = info.st_dev;
        return folder.has_value();
    }
};

}  // namespace

void check_room_for(const DownloadPlan& plan, const std::vector<bool>& kept, int jobs) {
    std::map<dev_t, Room> by_device;
    LandingFolder landing;
    for (size_t i = 0; i < plan.files().size(); ++i) {
        const PlannedFile file = plan.files()[i];
        if (kept[i] || file.refused()) continue;
        const std::optional<int64_t> size = file.readable_size();
        if (!size) continue;
        const DownloadTarget target = file.target();
        if (!landing.find(target.path)) continue;
        const auto layout = plan.partials().segments_for(target.path, size);
        const int64_t needed = tarvik::download_segments::room_to_finish(file.partial(target), layout, *size, jobs);
        Room& room = by_device.try_emplace(landing.device, Room{*landing.folder, 0}).first->second;
        room.needed += needed;
    }
    for (const auto& [device, room] : by_device) {
        const std::optional<int64_t> free = tarvik::program_free_space(room.folder);
        if (!free || room.needed <= *free) continue;
        throw tarvik::FileSystemError(fmt::format("磁盘空间不足 / not enough free space in '{}': {} needed, {} free",
                                                  shown_folder(room.folder), console::size_text(static_cast<double>(room.needed)),
                                                  console::size_text(static_cast<double>(*free))));
    }
}

}  // namespace cli
