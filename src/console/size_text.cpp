#include "console/size_text.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace console {

std::string size_text(double bytes) {
    static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < UNITS.size()) {
        bytes /= 1024.0;
        ++unit;
    }
    // Adding 0.0 turns -0 into 0.
    if (unit == 0) return fmt::format("{:.0f} B", std::trunc(bytes) + 0.0);
    // fmt rounds from the double's exact value, ties to even (1.125 -> 1.12).
    std::string text = fmt::format("{:.2f}", bytes);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + " " + UNITS[unit];
}

}  // namespace console
