/*
 * Turns operations on the model service into HTTP requests and their answers into JSON. An
 * operation fills a RequestOptions with query, body, purpose and resend rule and hands it to
 * _unwrap_request, or to _read_as_it_arrives for file listings. Both make their attempts through
 * retry::until_done, and each attempt has _prepare_request build a new request with the key,
 * time-out, tick and trace hook. The streaming path uses two threads joined by a JsonFeed: one
 * receives the answer while the calling thread parses it.
 */
#include "tarvik/api/api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tarvik/api/json_reader.hpp"
#include "tarvik/api/unwrap.hpp"
#include "tarvik/config/settings.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/attempts.hpp"

namespace tarvik::api {
namespace {

// An empty string counts as not given, so it adds no query parameter and no words to the purpose.
bool is_given(const std::optional<std::string>& value) { return value && !value->empty(); }

// " version 'v'" when one is asked for.
std::string of_version(const std::optional<std::string>& version) {
    // The leading space belongs to the result, so callers append it directly: "model 'm'" becomes
    // "model 'm' version 'v'", or stays unchanged without a version.
    return is_given(version) ? fmt::format(" version '{}'", *version) : std::string();
}

}  // namespace

// The other error handlers would replace or drop bad bytes and so silently change a name; strict
// throws instead.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// Both forms grow in step. An identifier "a/b" stays "a/b" in raw_ but becomes the single segment
// "a%2Fb" in encoded_, so a slash in a name can't split the path.
Endpoint& Endpoint::id(std::string_view identifier) {
    raw_ += identifier;
    encoded_ += http::encode_path_segment(identifier);
    return *this;
}

// The literal enters both forms unchanged, so it must already be valid in a URL; text from a
// caller belongs in id().
Endpoint& Endpoint::lit(std::string_view literal) {
    raw_ += literal;
    encoded_ += literal;
    return *this;
}

ZentrelApi::ZentrelApi(std::string server, std::string api_key, std::optional<double> timeout, bool debug,
                       http::Patience patience)
    : server_(std::move(server)),
      api_key_(std::move(api_key)),
      timeout_(timeout && *timeout != 0 ? *timeout : DEFAULT_TIMEOUT_SECONDS),
      debug_(debug),
      patience_(patience),
      client_(std::make_unique<http::Client>(1, patience)) {
    while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

ZentrelApi::~ZentrelApi() { close(); }

// client_ is set by the constructor and only ever replaced by another client, in set_jobs, so it
// is not null here.
void ZentrelApi::close() { client_->close(); }

void ZentrelApi::set_stall_timeout(std::optional<std::chrono::seconds> stall_timeout) {
    // The reset comes first, so that stall_limit sees patience_ without the limit of an earlier
    // call. _prepare_request copies the result into later requests that run without a time-out.
    patience_.transfer_stall.reset();
    if (stall_timeout) patience_.transfer_stall = patience_.stall_limit(*stall_timeout);
}

void ZentrelApi::set_jobs(int jobs) {
    // An unchanged count keeps the client and its connections. Otherwise the old client is
    // destroyed, and a reference obtained from client() before this call dangles.
    if (jobs == client_->jobs()) return;
    client_ = std::make_unique<http::Client>(jobs, patience_);
}

// The path must begin with a slash. Callers choose the form: encoded for sending and for retry
// subjects, raw for trace lines.
std::string ZentrelApi::_url(std::string_view path) const {
    return server_ + std::string(API_BASE_PATH) + std::string(path);
}

void ZentrelApi::_trace(std::string_view method, const std::string& url_without_query) const {
    if (!debug_ || !trace_sink_) return;
    trace_sink_(fmt::format("[debug] {} {}", method, url_without_query));
}

// The on_send hook runs later and holds `this`, so the ZentrelApi must outlive the request. It
// owns copies of the method and the shown URL, because `path` and `method` only refer to the
// caller's data.
http::Request ZentrelApi::_prepare_request(std::string_view method, const Endpoint& path,
                                           const RequestOptions& options) const {
    http::Request request;
    request.method = std::string(method);
    request.url = _url(path.encoded()) + http::encode_query(options.query);
    request.headers = options.headers;
    if (http::find_header(request.headers, settings::API_KEY_HEADER) == nullptr) {
        request.headers.emplace_back(std::string(settings::API_KEY_HEADER), api_key_);
    }
    request.ca_bundle = ca_bundle_;
    // The optional is tested, not its text, so even an empty string counts as a JSON body and gets
    // a Content-Type.
    if (options.json) {
        request.body = *options.json;
        if (http::find_header(request.headers, "Content-Type") == nullptr) {
            request.headers.emplace_back("Content-Type", "application/json");
        }
    }
    request.body_reader = options.body_reader;
    request.body_size = options.body_size;
    request.on_tick = tick_;
    // Time-out and stall limit exclude each other: with use_timeout the stall limit is left out
    // even when one is set, and without it the request carries at most the stall limit.
    request.timeout_seconds = options.use_timeout ? std::optional<double>(timeout_) : std::nullopt;
    if (!options.use_timeout && patience_.transfer_stall) {
        request.stall_seconds = std::chrono::duration<double>(*patience_.transfer_stall).count();
    }
    request.purpose = options.purpose;
    request.answer_cap = patience_.answer_cap;
    request.resend = options.resend;
    // Identifiers as inserted, and no query.
    request.on_send = [this, method = request.method, shown = _url(path.raw())] { _trace(method, shown); };
    return request;
}

http::Response ZentrelApi::_request(std::string_view method, const Endpoint& path, const RequestOptions& options) {
    return client_->send(_prepare_request(method, path, options));
}

// The callback keeps its own copy of the subject but looks at retry_sink_ only when a retry is
// announced, so a sink set in the meantime is used. It must not outlive this object.
retry::Announce ZentrelApi::_announce_to_sink(std::string subject) const {
    return [this, subject = std::move(subject)](const retry::Notice& notice) {
        if (retry_sink_) retry_sink_(subject, notice);
    };
}

Json ZentrelApi::_unwrap_request(std::string_view method, const Endpoint& path, const RequestOptions& options,
                                 const AnswerReader& reader) {
    retry::Attempts attempts(retries_, options.resend,
                             _announce_to_sink(http::named(method, _url(path.encoded()), options.purpose)));
    // Unwrapping is part of the attempt, so a failure found in the answer reaches the retry
    // decision just as one from sending does.
    return retry::until_done(attempts, [&] { return _unwrap(_request(method, path, options), reader); });
}

Json ZentrelApi::_read_as_it_arrives(std::string_view method, const Endpoint& path, const RequestOptions& options,
                                     const AnswerReader& reader) {
    retry::Attempts attempts(retries_, options.resend,
                             _announce_to_sink(http::named(method, _url(path.encoded()), options.purpose)));
    // Each attempt makes its own JsonFeed, so no half-parsed text of a broken attempt carries over
    // into the next.
    return retry::until_done(attempts, [&] { return _read_once_as_it_arrives(method, path, options, reader); });
}

// The request runs on a thread of its own and hands each piece of a 2xx
// answer to the parser, which runs here: what the reader keeps is allocated
// by this thread, as if the answer had been read whole.
Json ZentrelApi::_read_once_as_it_arrives(std::string_view method, const Endpoint& path,
                                          const RequestOptions& options, const AnswerReader& reader) {
    // Without this, elements from a broken attempt would count twice: 3 handed on before the
    // connection fails and 5 from the full second answer would leave 8 in the reader's sinks.
    if (reader.restart) reader.restart();
    JsonFeed feed(reader, JsonFeed::Parser::Caller);
    http::Request request = _prepare_request(method, path, options);
    bool read = false;
    // The status decides whether body bytes reach the parser. For a refusal the feed is ended at
    // once, so the parser isn't kept waiting for JSON that will not be handed to it.
    request.on_headers = [&](const http::Response& response) {
        read = response.status >= 200 && response.status <= 299;
        if (!read) feed.end();  // a refusal is not read
    };
    request.on_body = [&](const char* data, size_t size) {
        if (!read) return;
        try {
            feed.feed(data, size);
        } catch (const JsonReadFailure& e) {
            throw read_failure(http::answer_of(request), e);
        }
    };
    http::Response response;
    std::exception_ptr failed;
    std::thread transfer([&] {
        // An exception that leaves a std::thread's function ends the program through
        // std::terminate, so it is kept in `failed` and rethrown after the join.
        try {
            response = client_->send(request);
        } catch (...) {
            failed = std::current_exception();
        }
        // Reached after success and failure alike; otherwise feed.read() could wait for more
        // pieces and the join would never come. After a refusal this is the second call of end().
        feed.end();
    });
    Json envelope;
    std::exception_ptr unread;
    // Nothing may escape before the join, since destroying a thread that is still joinable also
    // calls std::terminate. Failures from the reader's sinks are therefore caught here as well as
    // malformed JSON.
    try {
        envelope = feed.read();
    } catch (const JsonReadFailure& e) {
        unread = std::make_exception_ptr(read_failure(http::answer_of(request), e));
    } catch (...) {
        unread = std::current_exception();
    }
    // `response` and `failed` are written by the other thread; only after the join may they be
    // read here.
    transfer.join();
    // The order picks the real cause. A cut connection or a refusal also leaves the parser with
    // incomplete text, so `unread` counts only when the transfer succeeded with a 2xx status. An
    // HTTP 503 is thus reported as such and not as malformed JSON.
    if (failed) std::rethrow_exception(failed);
    if (response.status < 200 || response.status > 299) throw http::status_failure(response);
    if (unread) std::rethrow_exception(unread);
    return unwrap_envelope(std::move(envelope), http::answer_of(response), nullptr);
}

Json read_as_it_arrives(std::string_view body, const std::string& url, const AnswerReader& reader) {
    if (reader.restart) reader.restart();
    JsonFeed feed(reader);
    Json envelope;
    try {
        constexpr size_t PIECE = 16384;  // the most libcurl hands its write callback at once
        // 40000 bytes go in as 16384, 16384 and 7232. An empty body feeds nothing, and finish()
        // alone judges it.
        for (size_t at = 0; at < body.size(); at += PIECE) {
            feed.feed(body.data() + at, std::min(PIECE, body.size() - at));
        }
        envelope = feed.finish();
    } catch (const JsonReadFailure& e) {
        throw read_failure(url, e);
    }
    return unwrap_envelope(std::move(envelope), url, nullptr);
}

namespace {

// What the service's read-only endpoints are: the client may send them again.
RequestOptions reading() {
    // Only for operations that change nothing: AnyTime lets a request go out again after it was
    // sent, so the service may carry it out twice.
    RequestOptions options;
    options.resend = http::Resend::AnyTime;
    return options;
}

}  // namespace

Json ZentrelApi::list_models(const std::optional<std::string>& model_name, const AnswerReader& reader) {
    RequestOptions options = reading();
    // The name travels as a query parameter and not as part of the path; an empty one is the same
    // as none.
    if (is_given(model_name)) options.query.emplace_back("modelName", *model_name);
    options.purpose = is_given(model_name) ? fmt::format("the models named like '{}'", *model_name) : "the models";
    return _unwrap_request("GET", "/models", options, reader);
}

Json ZentrelApi::model_detail(const std::string& model_name, const std::optional<std::string>& model_version,
                              const AnswerReader& reader) {
    RequestOptions options = reading();
    if (is_given(model_version)) options.query.emplace_back("modelVersion", *model_version);
    options.purpose = fmt::format("model '{}'{}", model_name, of_version(model_version));
    return _unwrap_request("GET", Endpoint("/models/").id(model_name), options, reader);
}

// Elements reach the reader's sinks before the attempt is known to succeed, so a reader that
// collects them needs a `restart` that forgets them.
Json ZentrelApi::list_files(const std::string& model_name, const std::optional<std::string>& model_version,
                            const std::optional<std::string>& path, const AnswerReader& reader) {
    RequestOptions options = reading();
    if (is_given(model_version)) options.query.emplace_back("modelVersion", *model_version);
    if (is_given(path)) options.query.emplace_back("path", *path);
    options.purpose = fmt::format("the files of model '{}'{}{}", model_name, of_version(model_version),
                                  is_given(path) ? fmt::format(" under '{}'", *path) : std::string());
    return _read_as_it_arrives("GET", Endpoint("/models/").id(model_name).lit("/files"), options, reader);
}

// Opening, completing and deleting change the service: they go again only
// when none of them went out (RequestOptions' default).
Json ZentrelApi::create_upload_session(const Json& payload) {
    // The name serves only the purpose text. A payload without a "modelName", or with one that
    // isn't a string, is still sent, described as "an upload session"; is_string comes first
    // because get_ref throws on another type.
    const auto model = payload.find("modelName");
    return create_upload_session_from_text(json_text(payload), model != payload.end() && model->is_string()
                                                                   ? model->get_ref<const std::string&>()
                                                                   : std::string());
}

// The payload is sent as it stands, without being parsed, so the caller answers for its being
// valid JSON.
Json ZentrelApi::create_upload_session_from_text(std::string payload, const std::string& model_name) {
    RequestOptions options;
    options.json = std::move(payload);
    options.purpose = model_name.empty() ? "an upload session"
                                         : fmt::format("an upload session of model '{}'", model_name);
    return _unwrap_request("POST", "/upload-sessions", options);
}

Json ZentrelApi::complete_upload_session(const std::string& session_id) {
    RequestOptions options;
    // An object without members still makes this a JSON request, so _prepare_request adds the
    // Content-Type. Session "s1" gives the path "/upload-sessions/s1/complete".
    options.json = "{}";
    options.purpose = fmt::format("the completion of upload session '{}'", session_id);
    return _unwrap_request("POST", Endpoint("/upload-sessions/").id(session_id).lit("/complete"), options);
}

// Uses the same "/files" endpoint as list_files; the method and the query tell the two apart.
Json ZentrelApi::delete_path(const std::string& model_name, const std::string& path,
                             const std::optional<std::string>& model_version) {
    RequestOptions options;
    options.query.emplace_back("path", path);  // always, also when empty
    if (is_given(model_version)) options.query.emplace_back("modelVersion", *model_version);
    options.purpose = fmt::format("path '{}' of model '{}'{}", path, model_name, of_version(model_version));
    return _unwrap_request("DELETE", Endpoint("/models/").id(model_name).lit("/files"), options);
}

// There is no version parameter: the request names the model alone.
Json ZentrelApi::delete_model(const std::string& model_name) {
    RequestOptions options;
    options.purpose = fmt::format("model '{}'", model_name);
    return _unwrap_request("DELETE", Endpoint("/models/").id(model_name), options);
}

}  // namespace tarvik::api
