#pragma once
// The model path rule: how a path inside a model is written, whichever side
// (upload, download, the detail tree) reads one.

#include <string>
#include <string_view>

namespace tarvik {

/// Every backslash becomes "/"; nothing else changes.
std::string slashes_for_backslashes(std::string_view text);

/// Backslashes become "/", white space (Unicode, U+3000 included) is trimmed
/// from both ends, then every leading "/" is removed. Trailing "/" and inner
/// runs of "/" stay: "/ a" gives " a".
std::string normalize_model_path(std::string_view path);

/// The same rule under the name the upload side knows it by.
inline std::string normalize_remote_path(std::string_view path) { return normalize_model_path(path); }

}  // namespace tarvik
