#include "tarvik/api/api.hpp"

#include <optional>

#include <fmt/format.h>

#include "tarvik/shared/errors.hpp"
#include "tarvik/api/json_values.hpp"
#include "tarvik/config/settings.hpp"

namespace tarvik::api {
namespace {

bool is_given(const std::optional<std::string>& value) { return value && !value->empty(); }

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

Endpoint& Endpoint::id(std::string_view identifier) {
    raw_ += identifier;
    encoded_ += http::encode_path_segment(identifier);
    return *this;
}

Endpoint& Endpoint::lit(std::string_view literal) {
    raw_ += literal;
    encoded_ += literal;
    return *this;
}

ZentrelApi::ZentrelApi(std::string server, std::string api_key, std::optional<double> timeout, bool debug)
    : server_(std::move(server)),
      api_key_(std::move(api_key)),
      timeout_(timeout && *timeout != 0 ? *timeout : DEFAULT_TIMEOUT_SECONDS),
      debug_(debug),
      client_(std::make_unique<http::Client>(1)) {
    while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

ZentrelApi::~ZentrelApi() { close(); }

void ZentrelApi::close() { client_->close(); }

std::string ZentrelApi::_url(std::string_view path) const {
    return server_ + std::string(API_BASE_PATH) + std::string(path);
}

void ZentrelApi::_trace(std::string_view method, const std::string& url_without_query) const {
    if (!debug_ || !trace_sink_) return;
    trace_sink_(fmt::format("[debug] {} {}", method, url_without_query));
}

void ZentrelApi::_trace_each_sending(http::Request& request, std::string shown_url) const {
    request.on_send = [this, method = request.method, shown = std::move(shown_url)] { _trace(method, shown); };
}

http::Headers ZentrelApi::_headers_with_key(const http::Headers& extra) const {
    http::Headers headers = extra;
    if (http::find_header(headers, settings::API_KEY_HEADER) == nullptr) {
        headers.emplace_back(std::string(settings::API_KEY_HEADER), api_key_);
    }
    return headers;
}

http::Request ZentrelApi::_prepare_request(std::string_view method, const Endpoint& path,
                                           const RequestOptions& options) {
    http::Request request;
    request.method = std::string(method);
    request.url = _url(path.encoded()) + http::encode_query(options.query);
    request.headers = _headers_with_key(options.headers);
    _apply_connection_settings(request);
    if (options.json) {
        request.body = options.json->dump(-1, ' ', false, Json::error_handler_t::strict);
        if (http::find_header(request.headers, "Content-Type") == nullptr) {
            request.headers.emplace_back("Content-Type", "application/json");
        }
    }
    request.body_reader = options.body_reader;
    request.body_size = options.body_size;
    request.on_tick = tick_;
    request.timeout_seconds = options.use_timeout ? std::optional<double>(timeout_) : std::nullopt;
    if (!options.use_timeout) request.stall_seconds = transfer_stall_seconds_;
    _trace_each_sending(request, _url(path.raw()));
    return request;
}

http::Response ZentrelApi::_send(const http::Request& request) { return client_->send(request); }

http::Response ZentrelApi::_request(std::string_view method, const Endpoint& path, const RequestOptions& options) {
    return _send(_prepare_request(method, path, options));
}

void ZentrelApi::set_concurrency(int jobs) {
    if (jobs == client_->capacity()) return;
    client_ = std::make_unique<http::Client>(jobs);
}

void ZentrelApi::_announce_retry(const std::string& subject, int retry, retry::Millis wait,
                                 const std::string& cause) const {
    if (retry_sink_) retry_sink_(subject, retry::notice_text(retry, retries_, wait, cause));
}

Json ZentrelApi::_unwrap_with_retries(std::string_view method, const Endpoint& path, const RequestOptions& options,
                                      retry::Safety safety, const AnswerReader& reader) {
    const http::Request request = _prepare_request(method, path, options);
    for (int attempt = 1;; ++attempt) {
        try {
            return _unwrap(_send(request), reader);
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            const std::optional<retry::Worth> worth =
                retries_ > 0 ? retry::worth_another(failure, safety) : std::nullopt;
            if (!worth) std::rethrow_exception(attempt > 1 ? retry::after_attempts(failure, attempt) : failure);
            const std::optional<retry::Millis> wait = retry::next_wait(*worth, attempt, retries_, failure);
            if (!wait) std::rethrow_exception(failure);
            _announce_retry(http::named(request), attempt, *wait, worth->cause);
            retry::pause(*wait);
        }
    }
}

Json ZentrelApi::list_models(const std::optional<std::string>& model_name, const AnswerReader& reader) {
    RequestOptions options;
    if (is_given(model_name)) options.query.emplace_back("modelName", *model_name);
    return _unwrap_with_retries("GET", "/models", options, retry::Safety::Repeatable, reader);
}

Json ZentrelApi::model_detail(const std::string& model_name, const std::optional<std::string>& model_version,
                              const AnswerReader& reader) {
    RequestOptions options;
    if (is_given(model_version)) options.query.emplace_back("modelVersion", *model_version);
    return _unwrap_with_retries("GET", Endpoint("/models/").id(model_name), options, retry::Safety::Repeatable, reader);
}

Json ZentrelApi::list_files(const std::string& model_name, const std::optional<std::string>& model_version,
                            const std::optional<std::string>& path, const AnswerReader& reader) {
    RequestOptions options;
    if (is_given(model_version)) options.query.emplace_back("modelVersion", *model_version);
    if (is_given(path)) options.query.emplace_back("path", *path);
    return _unwrap_with_retries("GET", Endpoint("/models/").id(model_name).lit("/files"), options,
                                retry::Safety::Repeatable, reader);
}

Json ZentrelApi::create_upload_session(const Json& payload) {
    RequestOptions options;
    options.json = payload;
    return _unwrap_with_retries("POST", "/upload-sessions", options, retry::Safety::OnlyUnsent);
}

Json ZentrelApi::get_upload_session(const std::string& session_id) {
    return _unwrap_with_retries("GET", Endpoint("/upload-sessions/").id(session_id), {}, retry::Safety::Repeatable);
}

Json ZentrelApi::complete_upload_session(const std::string& session_id) {
    RequestOptions options;
    options.json = Json::object();
    return _unwrap_with_retries("POST", Endpoint("/upload-sessions/").id(session_id).lit("/complete"), options,
                                retry::Safety::OnlyUnsent);
}

Json ZentrelApi::delete_path(const std::string& model_name, const std::string& path,
                             const std::optional<std::string>& model_version) {
    RequestOptions options;
    options.query.emplace_back("path", path);  // always, also when empty
    if (is_given(model_version)) options.query.emplace_back("modelVersion", *model_version);
    return _unwrap_with_retries("DELETE", Endpoint("/models/").id(model_name).lit("/files"), options,
                                retry::Safety::OnlyUnsent);
}

Json ZentrelApi::delete_model(const std::string& model_name) {
    return _unwrap_with_retries("DELETE", Endpoint("/models/").id(model_name), {}, retry::Safety::OnlyUnsent);
}

HttpStatusError status_failure(const http::Response& response) {
    const std::string reason = response.reason.empty() ? "" : " " + response.reason;
    const std::string* retry_after = http::find_header(response.headers, "Retry-After");
    return HttpStatusError(response.status, fmt::format("HTTP {}{} for url: {}", response.status, reason, response.url),
                           retry_after ? *retry_after : std::string());
}

Json _unwrap(const http::Response& response, const AnswerReader& reader) {
    if (response.status < 200 || response.status > 299) throw status_failure(response);
    if (nests_deeper_than(response.body, MAX_JSON_DEPTH)) {
        throw JsonDecodeError(
            fmt::format("the answer of {} nests deeper than {} levels", response.url, MAX_JSON_DEPTH));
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
        throw JsonDecodeError(fmt::format("the answer of {} is not valid JSON (at byte {})", response.url, e.byte));
    } catch (const Json::exception&) {
        throw JsonDecodeError(fmt::format("the answer of {} is not valid JSON", response.url));
    }
    if (!envelope.is_object()) {
        throw JsonDecodeError(fmt::format("the answer of {} is not a JSON object", response.url));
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
