/*
 * Decides which file paths, model names and MD5 texts are acceptable. Paths are rebuilt into one
 * stored form, while names and hashes are only accepted or refused as given. Paths and names share
 * the checks for UTF-8 and control bytes.
 */
#include "model_path.hpp"

#include "tarvik/shared/model_path.hpp"
#include "tarvik/shared/text.hpp"

namespace svc {
namespace {

bool has_control(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass for control characters without the cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> canonical_model_path(std::string_view raw) {
    const std::string trimmed = tarvik::normalize_model_path(raw);
    if (!tarvik::text::is_utf8(trimmed) || has_control(trimmed)) return std::nullopt;
    std::string out;
    size_t start = 0;
    // With "a//b" left after normalizing, the segments are "a", "" and "b", and the result is
    // "a/b". The last segment ends at the text's size 4, so start becomes 5 and the loop ends.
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
    if (!tarvik::text::is_utf8(name) || has_control(name)) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    // Names are refused rather than trimmed, so the caller's text is exactly what gets stored or
    // compared.
    return tarvik::text::trim_utf8(name).size() == name.size();
}

bool valid_md5(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace svc
