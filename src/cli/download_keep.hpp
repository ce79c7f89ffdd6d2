#pragma once
// A rerun keeps what is already right: a listed file whose target exists
// with the listed size and the listed MD5 is left untouched (no request,
// not rewritten). Without a listed hash every file is fetched.

#include <vector>

#include "cli/download_plan.hpp"

namespace cli {

/// One flag per listed file: its target is already right. Hashes up to
/// `jobs` targets at once (on at most the machine's cores), one after the
/// other with one job, and shows a hashing row while it does. Interrupted,
/// between pieces, when a signal asked to stop.
std::vector<bool> targets_already_right(const PlannedFiles& files, const DownloadRequest& request,
                                        int jobs);

}  // namespace cli
