#pragma once
// A download that cannot fit fails before it asks for a byte: the bytes
// still to write, from the listed sizes, are compared with the room free on
// each file system the targets are on.

#include <deque>
#include <vector>

#include "cli/download_plan.hpp"

namespace cli {

/// For the files to fetch (not `kept`, not refused) whose size is listed:
/// the bytes their partial and segment files do not hold yet, plus what a
/// segmented join needs (download_segments::room_to_finish with `jobs`),
/// summed per file system. Throws FileSystemError naming the folder, the
/// room needed and the room free when one holds too little. Files without a
/// listed size count for nothing; a file system whose room cannot be told
/// is not checked.
void check_room_for(const DownloadPlan& plan, const std::vector<bool>& kept, int jobs);

}  // namespace cli
