#include "model_path.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace svc {
namespace {

// Unicode white space in UTF-8, beyond ASCII: NEL, NBSP, U+1680, U+2000..200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 17> UNICODE_SPACES = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe3\x80\x80"};

size_t space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f')) return 1;
    if (text.substr(0, 3) == "\xe2\x80\xaf" || text.substr(0, 3) == "\xe2\x81\x9f") return 3;
    for (const auto space : UNICODE_SPACES) {
        if (text.substr(0, space.size()) == space) return space.size();
    }
    return 0;
}

size_t space_suffix(std::string_view text) {
    if (text.empty()) return 0;
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        const auto tail = text.substr(text.size() - n);
        if (space_prefix(tail) == n) return n;
    }
    return 0;
}

bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1fU;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0fU;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07U;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3fU);
        }
        static constexpr uint32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
        if (code < MIN_FOR_LENGTH[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

std::string trim_model_path(std::string_view raw) {
    std::string text(raw);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    std::string_view view = text;
    while (const size_t n = space_prefix(view)) view.remove_prefix(n);
    while (const size_t n = space_suffix(view)) view.remove_suffix(n);
    while (!view.empty() && view.front() == '/') view.remove_prefix(1);
    return std::string(view);
}

std::optional<std::string> canonical_model_path(std::string_view raw) {
    const std::string trimmed = trim_model_path(raw);
    if (!valid_utf8(trimmed) || has_control(trimmed)) return std::nullopt;
    std::string out;
    size_t start = 0;
    while (start <= trimmed.size()) {
        size_t end = trimmed.find('/', start);
        if (end == std::string::npos) end = trimmed.size();
        const std::string_view segment = std::string_view(trimmed).substr(start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        if (!segment.empty()) {
            if (!out.empty()) out += '/';
            out += segment;
        }
        start = end + 1;
    }
    if (out.empty() || out.size() > 4096) return std::nullopt;
    return out;
}

bool valid_model_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
    if (!valid_utf8(name) || has_control(name)) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    return space_prefix(name) == 0 && space_suffix(name) == 0;
}

bool valid_md5(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace svc
