/*
 * Puts a path into one form in three passes, backslashes first, so that a leading `\` is stripped
 * just like a leading `/`.
 */
#include "tarvik/shared/model_path.hpp"

#include <algorithm>

#include "tarvik/shared/text.hpp"

namespace tarvik {

std::string slashes_for_backslashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string normalize_model_path(std::string_view path) {
    const std::string slashed = slashes_for_backslashes(path);
    std::string_view trimmed = text::trim_utf8(slashed);
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    // `trimmed` points into the local `slashed`, so a copy has to leave here.
    return std::string(trimmed);
}

}  // namespace tarvik
