// The program's own program_free_space(); the test binary links its own
// instead (tests/loopback/free_space.cpp), and this file is then never
// pulled in.
#include "tarvik/download/free_space.hpp"

namespace tarvik {

std::optional<int64_t> program_free_space(const std::filesystem::path& folder) { return free_space(folder); }

}  // namespace tarvik
