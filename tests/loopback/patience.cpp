// The test binary's own program_patience(), linked in place of the
// program's (src/tarvik/http/patience.cpp): a test that exercises a wait
// shortens it with a variable that only this binary reads, so it never
// waits seconds or minutes on a constant. Unset, or not a positive whole
// number: the program's figure.
//
//   TARVIK_TEST_CONNECT_PATIENCE_MS   Patience::connect
//   TARVIK_TEST_TRANSFER_STALL_MS     the stall limit any `stall_timeout`
//                                     gives, in place of its seconds (with
//                                     no `stall_timeout` there is none)
//   TARVIK_TEST_KEEPALIVE_IDLE_S      KeepAlive::idle
//   TARVIK_TEST_KEEPALIVE_INTERVAL_S  KeepAlive::interval
//   TARVIK_TEST_KEEPALIVE_COUNT       KeepAlive::count
//   TARVIK_TEST_ANSWER_CAP_BYTES      Patience::answer_cap
//   TARVIK_TEST_SEGMENT_RAMP_MS       Patience::segment_ramp
//
// The segment ramp is none (the program's default too) unless the variable
// sets it: the tests of the ramp set one.
#include <cstdlib>
#include <optional>

#include "tarvik/http/patience.hpp"

namespace tarvik::http {
namespace {

std::optional<long long> positive(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (*end != '\0' || number <= 0) return std::nullopt;
    return number;
}

template <class Duration>
void shorten(const char* variable, Duration& wait) {
    if (const auto number = positive(variable)) wait = Duration(*number);
}

}  // namespace

Patience program_patience() {
    Patience patience;
    shorten("TARVIK_TEST_CONNECT_PATIENCE_MS", patience.connect);
    if (const auto ms = positive("TARVIK_TEST_TRANSFER_STALL_MS")) patience.shortened_stall = std::chrono::milliseconds(*ms);
    shorten("TARVIK_TEST_KEEPALIVE_IDLE_S", patience.keep_alive.idle);
    shorten("TARVIK_TEST_KEEPALIVE_INTERVAL_S", patience.keep_alive.interval);
    if (const auto count = positive("TARVIK_TEST_KEEPALIVE_COUNT")) patience.keep_alive.count = static_cast<int>(*count);
    if (const auto cap = positive("TARVIK_TEST_ANSWER_CAP_BYTES")) patience.answer_cap = *cap;
    shorten("TARVIK_TEST_SEGMENT_RAMP_MS", patience.segment_ramp);
    return patience;
}

}  // namespace tarvik::http
