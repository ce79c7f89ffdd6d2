/*
 * Turns an HTTP answer into the `data` of its envelope, or throws the error that explains why
 * there is none. The status is judged first, then the body is parsed, and last the envelope's
 * `code` decides between handing out `data` and raising the service's own explanation. Parse
 * failures are reworded on the way with the answer's address.
 */
#include "tarvik/api/unwrap.hpp"

#include <string>

#include <fmt/format.h>

#include "tarvik/api/json_reader.hpp"
#include "tarvik/api/json_values.hpp"
#include "tarvik/shared/errors.hpp"

namespace tarvik::api {
namespace {

bool filters(const AnswerReader& reader) { return reader.keep || reader.each_element || reader.take_array; }

}  // namespace

Json _unwrap(const http::Response& response, const AnswerReader& reader) {
    if (response.status < 200 || response.status > 299) throw http::status_failure(response);
    std::function<Json()> read_whole;
    const std::string shown = http::answer_of(response);
    // Without filters the envelope is already complete and read_whole stays empty. The lambda
    // borrows `shown` and the response, which outlive its only use in the call below.
    if (filters(reader)) read_whole = [&] { return read_answer(shown, response.body, {}); };
    return unwrap_envelope(read_answer(shown, response.body, reader), shown, read_whole);
}

Json read_answer(const std::string& url, std::string_view body, const AnswerReader& reader) {
    try {
        return read_envelope(body, reader);
    } catch (const JsonReadFailure& e) {
        // Only parser failures are reworded; any other exception a reader's sink throws passes
        // through unchanged.
        throw read_failure(url, e);
    } catch (const Json::exception&) {
        throw JsonDecodeError(fmt::format("the answer of {} is not valid JSON", url));
    }
}

JsonDecodeError read_failure(const std::string& url, const JsonReadFailure& failure) {
    if (failure.kind == JsonReadFailure::Kind::TooDeep) {
        return JsonDecodeError(fmt::format("the answer of {} nests deeper than {} levels", url, MAX_JSON_DEPTH));
    }
    if (failure.kind == JsonReadFailure::Kind::NumberOutOfRange) {
        return JsonDecodeError(fmt::format("the answer of {} is not valid JSON", url));
    }
    // The parser's own text is not for the user; where it stopped is.
    return JsonDecodeError(fmt::format("the answer of {} is not valid JSON (at byte {})", url, failure.byte));
}

Json unwrap_envelope(Json&& envelope, const std::string& url, const std::function<Json()>& read_whole) {
    if (!envelope.is_object()) {
        throw JsonDecodeError(fmt::format("the answer of {} is not a JSON object", url));
    }
    const auto code = envelope.find("code");
    // 0 and 0.0 succeed; a missing code, "0", false or an integer beyond 64 bits, kept as binary,
    // does not.
    const bool success = code != envelope.end() && code->is_number() && code->get<double>() == 0.0;
    if (!success) {
        // A reader may have dropped or taken over parts of `data`; the
        // explanation is the answer as it was sent, read as every answer is.
        if (read_whole) envelope = read_whole();
        // The first non-empty member wins: {"code":5,"message":"","data":"x"} raises "x".
        for (const char* member : {"message", "data"}) {
            const auto found = envelope.find(member);
            if (found != envelope.end() && !json_values::is_empty_value(*found)) throw ZentrelApiError(json_values::text_of(*found));
        }
        throw ZentrelApiError("请求失败");
    }
    const auto data = envelope.find("data");
    // `data` is moved out, leaving the caller's envelope without its content.
    return data == envelope.end() ? Json() : std::move(*data);
}

}  // namespace tarvik::api
