// Alone in its file on purpose: the test binary links its own
// program_patience() instead, and this file is then never pulled in.
#include "tarvik/http/patience.hpp"

namespace tarvik::http {

Patience program_patience() { return {}; }

}  // namespace tarvik::http
