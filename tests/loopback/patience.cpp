// The test binary's own program_patience(), linked in place of the
// program's (src/tarvik/http/patience.cpp): a test that exercises a wait
// shortens it with a variable that only this binary reads, so it never
// waits seconds on a constant. Unset, or not a positive whole number of
// milliseconds: the program's wait.
#include <cstdlib>
#include <string>

#include "tarvik/http/client.hpp"

namespace tarvik::http {
namespace {

void shorten(const char* variable, std::chrono::milliseconds& wait) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return;
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    if (*end == '\0' && ms > 0) wait = std::chrono::milliseconds(ms);
}

}  // namespace

Patience program_patience() {
    Patience patience;
    shorten("TARVIK_TEST_CONNECT_PATIENCE_MS", patience.connect);
    shorten("TARVIK_TEST_TRANSFER_STALL_MS", patience.transfer_stall);
    return patience;
}

}  // namespace tarvik::http
