/*
 * Builds the error for an answer without throwing it: status 404 with an empty reason reads "HTTP
 * 404 for url: ...", and a missing Retry-After becomes an empty string.
 */
#include "tarvik/api/answer.hpp"

#include <fmt/format.h>

namespace tarvik::api {

HttpStatusError status_failure(const http::Response& response) {
    const std::string reason = response.reason.empty() ? "" : " " + response.reason;
    const std::string* retry_after = http::find_header(response.headers, "Retry-After");
    return HttpStatusError(response.status, fmt::format("HTTP {}{} for url: {}", response.status, reason, response.url),
                           retry_after ? *retry_after : std::string());
}

}  // namespace tarvik::api
