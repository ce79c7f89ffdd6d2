#pragma once
// How the operations of ZentrelApi turn an answer into its envelope's `data`
// or into a failure. Only the API's own operations call it: a command never
// sees a raw answer.

#include "tarvik/api/answer.hpp"
#include "tarvik/http/message.hpp"

namespace tarvik::api {

/// A 2xx answer's envelope `data`, or: HttpStatusError (status outside
/// 200..299, checked first), JsonDecodeError (not a JSON object),
/// ZentrelApiError (code not the number 0). A missing `data` gives null.
/// With a reader, `data` is read as it says while parsing.
Json _unwrap(const http::Response& response, const AnswerReader& reader = {});

}  // namespace tarvik::api
