#include "tarvik/api/unwrap.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarvik/api/json_values.hpp"
#include "tarvik/shared/errors.hpp"

namespace tarvik::api {
namespace {

// Nesting is checked before parsing: every later step (reading, rewriting,
// printing, freeing) walks the value recursively, and an answer nested tens
// of thousands of levels deep would exhaust the stack.
bool nests_deeper_than(std::string_view body, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : body) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Applies an AnswerReader during parsing. The parser reports the depth of
// every event, but inside a dropped member only the starts of containers,
// keys and values, never the ends; so the path is kept per depth rather than
// as a stack, and a dropped member is known to be over when an event comes
// from its own level or above.
class FilteringCallback {
public:
    explicit FilteringCallback(const AnswerReader& reader) : reader_(reader) {}

    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        const auto level = static_cast<size_t>(depth);
        if (dropped_at_ && (level < *dropped_at_ || (level == *dropped_at_ && event == Json::parse_event_t::key))) {
            dropped_at_.reset();
        }
        if (taken_at_) {
            if (level == *taken_at_ + 1 && is_element_end(event)) {
                takeover_.element(std::move(parsed));
                return false;  // handed on: not kept in the array
            }
            if (level == *taken_at_ && event == Json::parse_event_t::array_end) {
                parsed = takeover_.finish ? takeover_.finish() : Json::array();
                taken_at_.reset();
                takeover_ = {};
                return true;
            }
        } else if (level == 2 && reader_.each_element && in_data_array() && is_element_end(event)) {
            if (event == Json::parse_event_t::object_end) shrink(parsed);
            reader_.each_element(std::move(parsed));
            return false;
        }
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (is_array_.size() <= level) is_array_.resize(level + 1);
                is_array_[level] = event == Json::parse_event_t::array_start;
                if (event == Json::parse_event_t::array_start) maybe_take(level);
                return true;
            case Json::parse_event_t::key: {
                if (key_at_.size() <= level) key_at_.resize(level + 1);
                key_at_[level] = parsed.get_ref<const std::string&>();
                // The envelope's own members (level 1) are always kept, and
                // only `data` is filtered.
                if (!in_data(level) || !reader_.keep || dropped_at_) return true;
                if (reader_.keep(path_to(level), key_at_[level])) return true;
                dropped_at_ = level;
                return false;
            }
            case Json::parse_event_t::object_end:
                // Members arrive one by one, so an object's storage may be
                // up to twice what it holds; a million small objects add up.
                shrink(parsed);
                return true;
            default:
                return true;
        }
    }

private:
    static bool is_element_end(Json::parse_event_t event) {
        return event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end ||
               event == Json::parse_event_t::value;
    }

    bool in_data(size_t level) const { return level >= 2 && key_at_.size() > 1 && key_at_[1] == "data"; }

    bool in_data_array() const {
        return is_array_.size() > 1 && is_array_[1] && key_at_.size() > 1 && key_at_[1] == "data";
    }

    // Member names (or "[]" for array elements) from below `data` down to
    // the object that holds the member at `level`.
    std::span<const std::string_view> path_to(size_t level) {
        parents_.clear();
        for (size_t j = 2; j < level; ++j) {
            parents_.push_back(is_array_[j - 1] ? std::string_view("[]") : std::string_view(key_at_[j]));
        }
        return parents_;
    }

    // An array starting at `level` is the value of the member keyed at the
    // same level when its container is an object.
    void maybe_take(size_t level) {
        if (!reader_.take_array || taken_at_ || dropped_at_ || !in_data(level) || is_array_[level - 1]) return;
        ArrayTakeover takeover = reader_.take_array(path_to(level), key_at_[level]);
        if (!takeover.element) return;
        takeover_ = std::move(takeover);
        taken_at_ = level;
    }

    static void shrink(Json& parsed) {
        if (parsed.is_object()) parsed.get_ref<Json::object_t&>().shrink_to_fit();
    }

    const AnswerReader& reader_;
    std::vector<bool> is_array_;
    std::vector<std::string> key_at_;
    std::vector<std::string_view> parents_;
    std::optional<size_t> dropped_at_;  // level of the member being dropped
    std::optional<size_t> taken_at_;    // level of the array taken over
    ArrayTakeover takeover_;
};

// Builds the value as nlohmann's parser does, but an integer too large for
// 64 bits keeps the digits the service sent (as a binary value holding its
// text, which JSON text itself can never produce), where the parser would
// turn it into a rounded double.
class KeepingBigIntegers : public nlohmann::detail::json_sax_dom_callback_parser<Json> {
public:
    using json_sax_dom_callback_parser::json_sax_dom_callback_parser;

    bool number_float(double value, const std::string& text) {
        if (text.find_first_of(".eE") != std::string::npos) {
            return json_sax_dom_callback_parser::number_float(value, text);
        }
        Json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()));
        return binary(digits);
    }
};

Json parse_answer(const std::string& body, const Json::parser_callback_t& callback) {
    Json parsed;
    KeepingBigIntegers builder(parsed, callback ? callback : [](int, Json::parse_event_t, Json&) { return true; });
    Json::sax_parse(body, &builder);
    return parsed;
}

}  // namespace

Json _unwrap(const http::Response& response, const AnswerReader& reader) {
    if (response.status < 200 || response.status > 299) throw http::status_failure(response);
    if (nests_deeper_than(response.body, MAX_JSON_DEPTH)) {
        throw JsonDecodeError(
            fmt::format("the answer of {} nests deeper than {} levels", http::answer_of(response), MAX_JSON_DEPTH));
    }
    Json envelope;
    try {
        if (reader.keep || reader.each_element || reader.take_array) {
            FilteringCallback filter(reader);
            envelope = parse_answer(response.body, std::ref(filter));
        } else {
            envelope = parse_answer(response.body, nullptr);
        }
    } catch (const Json::parse_error& e) {
        // The parser's own text is not for the user; where it stopped is.
        throw JsonDecodeError(fmt::format("the answer of {} is not valid JSON (at byte {})", http::answer_of(response), e.byte));
    } catch (const Json::exception&) {
        throw JsonDecodeError(fmt::format("the answer of {} is not valid JSON", http::answer_of(response)));
    }
    if (!envelope.is_object()) {
        throw JsonDecodeError(fmt::format("the answer of {} is not a JSON object", http::answer_of(response)));
    }
    const auto code = envelope.find("code");
    const bool success = code != envelope.end() && code->is_number() && code->get<double>() == 0.0;
    if (!success) {
        // A reader may have dropped or taken over parts of `data`; the
        // explanation is the answer as it was sent, read as every answer is.
        if (reader.keep || reader.each_element || reader.take_array) envelope = parse_answer(response.body, nullptr);
        for (const char* member : {"message", "data"}) {
            const auto found = envelope.find(member);
            if (found != envelope.end() && !json_values::is_empty_value(*found)) throw ZentrelApiError(json_values::text_of(*found));
        }
        throw ZentrelApiError("请求失败");
    }
    const auto data = envelope.find("data");
    return data == envelope.end() ? Json() : std::move(*data);
}

}  // namespace tarvik::api
