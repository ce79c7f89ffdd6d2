#pragma once
// How the operations of ZentrelApi turn an answer into its envelope's `data`
// or into a failure. Only the API's own operations call it: a command never
// sees a raw answer.

#include <functional>
#include <string>
#include <string_view>

#include "tarvik/api/answer.hpp"
#include "tarvik/api/json_reader.hpp"
#include "tarvik/http/message.hpp"

namespace tarvik::api {

/// A 2xx answer's envelope `data`, or: HttpStatusError (status outside
/// 200..299, checked first), JsonDecodeError (not a JSON object),
/// ZentrelApiError (code not the number 0). A missing `data` gives null.
/// With a reader, `data` is read as it says while parsing.
Json _unwrap(const http::Response& response, const AnswerReader& reader = {});

/// An answer's text read as an envelope (json_reader.hpp), its failure a
/// JsonDecodeError naming `url`.
Json read_answer(const std::string& url, std::string_view body, const AnswerReader& reader);

/// The JsonDecodeError of a text from `url` that could not be read.
JsonDecodeError read_failure(const std::string& url, const JsonReadFailure& failure);

/// The `data` of an envelope that has been read, or the failure it says
/// (as _unwrap). `read_whole`, when given, reads the envelope again without
/// a reader, for the explanation of a failure.
Json unwrap_envelope(Json&& envelope, const std::string& url, const std::function<Json()>& read_whole);

}  // namespace tarvik::api
