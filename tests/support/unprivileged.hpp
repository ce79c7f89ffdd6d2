#pragma once
// Permission tests: root may read and search anything, so tests that need a
// refusal run their work in a child that has dropped to an ordinary user.

#include <functional>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace testing_support {

/// Runs `work` as uid/gid 65534 in a forked child (as is, when not root) and
/// returns the text it produced, or "<Kind>: <message>" for a failure.
std::string run_unprivileged(const std::function<std::string()>& work);

/// Runs the binary under test with `args` and `environment` (all it gets)
/// as uid/gid 65534 (as is, when not root), and returns what it wrote and
/// its status; 126 when privileges cannot be dropped. That user runs a copy
/// of the binary in a folder every user may enter, so the run does not
/// depend on where the checkout lies (under a folder of mode 0700, say).
RunResult run_binary_unprivileged(const std::vector<std::string>& args, const std::vector<std::string>& environment);

}  // namespace testing_support
