#pragma once
// Rules for names and paths that arrive in requests. Nothing from a request
// becomes a file-system path: content is stored by hash and models by id,
// and these checks keep the catalogue itself free of ambiguous entries.

#include <optional>
#include <string>
#include <string_view>

namespace svc {

/// The stored form of a file's model path: the model path rule, then the
/// segments joined by "/" with empty segments dropped. nullopt when nothing
/// is left or when the path holds a "." or ".." segment, a control character
/// or invalid UTF-8.
std::optional<std::string> canonical_model_path(std::string_view raw);

/// A model name: 1 to 128 bytes of valid UTF-8, no control characters, no
/// "/" or "\\", not "." or "..", no white space at either end.
bool valid_model_name(std::string_view name);

/// 32 lowercase hexadecimal digits.
bool valid_md5(std::string_view text);

}  // namespace svc
