/*
 * Writes random bytes as two hex digits each, drawn from a generator that each thread seeds on
 * first use, so callers need no lock.
 */
#include "random_id.hpp"

#include <random>

namespace svc {

std::string random_hex(size_t bytes) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned>(engine() & 0xffU);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0xfU];
    }
    return out;
}

}  // namespace svc
