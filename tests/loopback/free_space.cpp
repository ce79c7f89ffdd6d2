// The test binary's own program_free_space(), linked in place of the
// program's (src/tarvik/download/program_free_space.cpp): a test of a disk
// too small for a download sets TARVIK_TEST_FREE_SPACE to the bytes every
// file system is to have free, which only this binary reads. Unset, or not
// a whole number: the file system's own figure.
#include <cstdlib>

#include "tarvik/download/free_space.hpp"

namespace tarvik {

std::optional<int64_t> program_free_space(const std::filesystem::path& folder) {
    const char* value = std::getenv("TARVIK_TEST_FREE_SPACE");
    if (value != nullptr && *value != '\0') {
        char* end = nullptr;
        const long long bytes = std::strtoll(value, &end, 10);
        if (*end == '\0' && bytes >= 0) return bytes;
    }
    return free_space(folder);
}

}  // namespace tarvik
