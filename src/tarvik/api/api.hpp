#pragma once
// ZentrelApi: the client of the model-repository service's HTTP API.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvik/download/segments.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/http/message.hpp"
#include "tarvik/http/client.hpp"
#include "tarvik/transfer/retry_policy.hpp"

namespace tarvik {
class FileHandle;
}

namespace tarvik::api {

using Json = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view API_BASE_PATH = "/znt/api/model/cli";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 60.0;
/// Answers nested deeper than this are refused as malformed JSON.
inline constexpr int MAX_JSON_DEPTH = 1000;
/// Transfers have no time-out, yet one that moves no byte at all for this
/// long is taken for dead, so a rerun can resume instead of waiting forever.
inline constexpr double TRANSFER_STALL_SECONDS = 300.0;

/// An endpoint path in two forms: `raw`, with identifiers as inserted (shown
/// in trace lines), and `encoded`, with each identifier percent-encoded as
/// one path segment (what is sent).
class Endpoint {
public:
    Endpoint(const char* literal) : raw_(literal), encoded_(literal) {}  // NOLINT: implicit on purpose
    Endpoint& id(std::string_view identifier);
    Endpoint& lit(std::string_view literal);
    const std::string& raw() const { return raw_; }
    const std::string& encoded() const { return encoded_; }

private:
    std::string raw_;
    std::string encoded_;
};

struct RequestOptions {
    Query query;
    std::optional<Json> json;
    http::BodyReader body_reader;  // raw body of exactly body_size bytes
    int64_t body_size = -1;
    http::Headers headers;
    /// false: this request waits without any time-out (transfers), failing
    /// only when no byte moves for the client's transfer stall limit.
    bool use_timeout = true;
};

/// Decides, while an answer is parsed, which object members to keep: given
/// the path to the object (member names, "[]" for an array element, starting
/// below the envelope) and a member's name. Dropped members never take up
/// memory, so a command reads only what it needs of a huge answer.
using MemberFilter = std::function<bool(std::span<const std::string_view> parents, std::string_view key)>;

/// Receives each element of an answer's `data` array as soon as it is
/// parsed; the element is then dropped, so a listing of millions of entries
/// is read one entry at a time (the returned `data` is an empty array).
/// Filtering members inside a long array that is kept is slow: the parser
/// looks through a kept array after every element, so readers of such
/// answers hand the elements on instead.
using ElementSink = std::function<void(Json&& element)>;

/// One array of an answer read as it is parsed: each element goes to
/// `element` and is then dropped, and at the array's end `finish` gives the
/// value that stands in the array's place. An empty takeover (no `element`)
/// leaves the array as it is.
struct ArrayTakeover {
    ElementSink element;
    std::function<Json()> finish;
};

/// Chooses which arrays below `data` (members of objects, outside dropped
/// members and taken-over arrays) are taken over, given the path to the
/// object and the member's name. This is how a command reads a long array
/// nested anywhere in an answer without holding it.
using ArrayChooser = std::function<ArrayTakeover(std::span<const std::string_view> parents, std::string_view key)>;

/// How a command reads an answer: every part is optional.
struct AnswerReader {
    MemberFilter keep = {};
    ElementSink each_element = {};
    ArrayChooser take_array = {};
};

/// Receives the line that announces another attempt of a request: what it
/// is about (the request, or a file) and "retry 2/5 in 4 s: cause".
using RetrySink = std::function<void(const std::string& subject, const std::string& notice)>;
/// Receives each trace line (without its line break).
using TraceSink = std::function<void(const std::string& line)>;
/// Receives the length of each piece just written to a partial file.
using ProgressCallback = std::function<void(size_t bytes)>;

class ZentrelApi {
public:
    ZentrelApi(std::string server, std::string api_key, std::optional<double> timeout = std::nullopt,
               bool debug = false);
    ~ZentrelApi();
    ZentrelApi(const ZentrelApi&) = delete;
    ZentrelApi& operator=(const ZentrelApi&) = delete;

    /// Releases the connection pool. Idempotent; the destructor calls it too.
    void close();

    std::string _url(std::string_view path) const;
    /// Sends one request and returns the answer unchecked.
    http::Response _request(std::string_view method, const Endpoint& path, const RequestOptions& options = {});
    /// The request that _request would send; its trace line is written
    /// each time it goes out: for a caller that starts it on client().
    http::Request _prepare_request(std::string_view method, const Endpoint& path, const RequestOptions& options);
    /// Sends a prepared request and waits for its answer.
    http::Response _send(const http::Request& request);

    /// From now on up to `jobs` requests may run at once (see client()),
    /// on as many reused connections. 1, the default: one at a time on one
    /// connection. Call while no request runs.
    void set_concurrency(int jobs);
    /// The client every request of this API goes through.
    http::Client& client() { return *client_; }
    /// Up to `retries` more attempts of a request that failed in a way
    /// another attempt may mend (retry_policy.hpp); 0, the default: every
    /// request goes once. The transfer commands pass it on to their parts
    /// and files.
    void set_retries(int retries) { retries_ = retries; }
    int retries() const { return retries_; }
    /// Where the announcement of each retry goes; nowhere without a sink.
    void set_retry_sink(RetrySink sink) { retry_sink_ = std::move(sink); }
    /// Announces retry number `retry` of `retries_` after `wait`.
    void _announce_retry(const std::string& subject, int retry, retry::Millis wait, const std::string& cause) const;

    Json list_models(const std::optional<std::string>& model_name = std::nullopt, const AnswerReader& reader = {});
    Json model_detail(const std::string& model_name, const std::optional<std::string>& model_version = std::nullopt,
                      const AnswerReader& reader = {});
    Json list_files(const std::string& model_name, const std::optional<std::string>& model_version = std::nullopt,
                    const std::optional<std::string>& path = std::nullopt, const AnswerReader& reader = {});
    Json create_upload_session(const Json& payload);
    Json get_upload_session(const std::string& session_id);
    /// Sends `size` bytes read from `stream` at its current position as part
    /// `part_number`; no time-out.
    Json upload_part(const std::string& session_id, const std::string& file_id, int64_t part_number,
                     FileHandle& stream, int64_t size);
    /// The request of upload_part with the body from `body_reader`, which is
    /// asked for at most 1 MiB at a time; its answer goes through _unwrap.
    http::Request upload_part_request(const std::string& session_id, const std::string& file_id,
                                      int64_t part_number, http::BodyReader body_reader, int64_t size);
    Json complete_upload_session(const std::string& session_id);
    /// Fetches one file into `output` through its partial file (`partial_file`,
    /// or `output` + ".part" when empty), one request at a time (the steps:
    /// file_download.hpp); no time-out, but a transfer that moves no byte
    /// for transfer_stall_seconds() fails. `segments`: the file's segment
    /// layout when earlier runs may have left segment files.
    void download_file(const std::string& model_name, const std::string& remote_path,
                       const std::filesystem::path& output,
                       const std::optional<std::string>& model_version = std::nullopt,
                       std::optional<int64_t> expected_size = std::nullopt,
                       const ProgressCallback& progress_callback = nullptr,
                       const std::filesystem::path& partial_file = {},
                       std::span<const download_segments::Segment> segments = {});
    Json delete_path(const std::string& model_name, const std::string& path,
                     const std::optional<std::string>& model_version = std::nullopt);
    Json delete_model(const std::string& model_name);

    const std::string& server() const { return server_; }
    bool debug() const { return debug_; }
    double timeout() const { return timeout_; }
    double transfer_stall_seconds() const { return transfer_stall_seconds_; }
    void set_transfer_stall_seconds(double seconds) { transfer_stall_seconds_ = seconds; }
    /// Where trace lines go; without a sink they go nowhere (the library
    /// never writes to the terminal itself).
    void set_trace_sink(TraceSink sink) { trace_sink_ = std::move(sink); }
    /// A PEM file of CA certificates that every request trusts instead of
    /// the system's; empty (the default) for the system's.
    void set_ca_bundle(std::string path) { ca_bundle_ = std::move(path); }
    /// Sets what every request of this API shares beyond its headers (the
    /// CA bundle); each place that makes a request calls it.
    void _apply_connection_settings(http::Request& request) const { request.ca_bundle = ca_bundle_; }
    /// Called often while any request runs (progress displays refresh from it).
    void set_tick(std::function<void()> tick) { tick_ = std::move(tick); }
    const std::function<void()>& tick() const { return tick_; }

    /// Writes "[debug] {METHOD} {url}" when tracing is on.
    void _trace(std::string_view method, const std::string& url_without_query) const;
    /// Makes `request` write its trace line, with `shown_url` (identifiers
    /// as inserted, no query), each time it goes out.
    void _trace_each_sending(http::Request& request, std::string shown_url) const;
    /// The caller's headers plus the API key header unless already present.
    http::Headers _headers_with_key(const http::Headers& extra) const;

private:
    /// _unwrap(_request(...)), tried again as retries() allows for a
    /// request of `safety`; the failure after several attempts says so.
    Json _unwrap_with_retries(std::string_view method, const Endpoint& path, const RequestOptions& options,
                              retry::Safety safety, const AnswerReader& reader = {});

    std::string server_;
    std::string api_key_;
    std::string ca_bundle_;
    double timeout_;
    double transfer_stall_seconds_ = TRANSFER_STALL_SECONDS;
    bool debug_;
    int retries_ = 0;
    RetrySink retry_sink_;
    TraceSink trace_sink_;
    std::function<void()> tick_;
    std::unique_ptr<http::Client> client_;
};

/// The request for one file's content: no time-out, a stall limit, its
/// trace line written each time it goes out, its failures naming the file.
http::Request file_content_request(const ZentrelApi& api, const std::string& model_name,
                                   const std::string& remote_path, const std::optional<std::string>& model_version,
                                   const http::Headers& extra);

/// The failure of an answer whose status lies outside 200..299:
/// "HTTP {status} {reason} for url: {url}".
HttpStatusError status_failure(const http::Response& response);

/// A 2xx answer's envelope `data`, or: HttpStatusError (status outside
/// 200..299, checked first), JsonDecodeError (not a JSON object),
/// ZentrelApiError (code not the number 0). A missing `data` gives null.
/// With a reader, `data` is read as it says while parsing.
Json _unwrap(const http::Response& response, const AnswerReader& reader = {});

}  // namespace tarvik::api
