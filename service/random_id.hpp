#pragma once
// Random identifiers for sessions and temporary file names.

#include <cstddef>
#include <string>

namespace svc {

/// `bytes` random bytes written as lowercase hex.
std::string random_hex(size_t bytes);

}  // namespace svc
