#pragma once
// Permission tests: root may read and search anything, so tests that need a
// refusal run their work in a child that has dropped to an ordinary user.

#include <functional>
#include <string>

namespace testing_support {

/// Runs `work` as uid/gid 65534 in a forked child (as is, when not root) and
/// returns the text it produced, or "<Kind>: <message>" for a failure.
std::string run_unprivileged(const std::function<std::string()>& work);

}  // namespace testing_support
