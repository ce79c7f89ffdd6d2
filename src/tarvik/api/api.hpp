#pragma once
// ZentrelApi: the client of the model-repository service's HTTP API.

#include <chrono>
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

#include "tarvik/api/answer.hpp"
#include "tarvik/download/file_download.hpp"
#include "tarvik/http/client.hpp"
#include "tarvik/http/message.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/attempts.hpp"

namespace tarvik {
class FileHandle;
class TransferLoop;
}

namespace tarvik::api {

using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view API_BASE_PATH = "/znt/api/model/cli";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 60.0;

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
    std::optional<std::string> json;  // the body, as JSON text
    http::BodyReader body_reader;  // raw body of exactly body_size bytes
    int64_t body_size = -1;
    http::Headers headers;
    /// false: this request waits without any time-out (transfers), until
    /// its connection fails, or, with a stall limit
    /// (Patience::transfer_stall), until no byte moved for that long.
    bool use_timeout = true;
    /// What the request does, set by each operation: whether it may go out
    /// again once some of it went out (by the client itself, or by a retry).
    http::Resend resend = http::Resend::OnlyUnsent;
    /// What it is for, in the words a user reads (http::Request::purpose).
    std::string purpose;
};

/// Receives the announcement of another attempt of a request: what it is
/// about (the request, or a file) and the notice ("retry 2/5 in 4 s: cause").
using RetrySink = std::function<void(const std::string& subject, const retry::Notice& notice)>;
/// Receives each trace line (without its line break).
using TraceSink = std::function<void(const std::string& line)>;
class DownloadTransfer;

/// What one file's download tells its command while it runs on a loop.
struct DownloadEvents {
    /// Another attempt of one of its requests is coming: "retry 1/3 in 2 s: HTTP 503".
    retry::Announce retrying;
    /// One of its requests failed for good; the run fails with it, and the
    /// download's other requests under way run to their end.
    std::function<void(std::exception_ptr failure)> failed;
    /// Nothing of it runs or waits any more, and its files are closed: the
    /// file is in place, or `failure` (from joining or putting it in place)
    /// or an earlier `failed` says why not. Called once, last: the download
    /// may be destroyed from here.
    std::function<void(std::exception_ptr failure)> settled;
};

/// One part of an upload session, and where its bytes come from.
struct PartUpload {
    std::string session_id;
    std::string file_id;
    int64_t part_number = 0;  // from 1
    int64_t size = 0;         // bytes, 0 or more
    /// A reader of the part from its first byte, made anew for each attempt.
    std::function<http::BodyReader()> body;
    /// The file's model path and its number of parts, for the words that
    /// name the part (part_label); unknown when empty and 0.
    std::string remote_path;
    int64_t part_count = 0;
};

/// "part 3 of 12" ("part 3" when the count is unknown): how a part is named
/// in its failures and its retry lines.
std::string part_label(int64_t part_number, int64_t part_count);

/// What one part's upload tells its command.
struct PartEvents {
    /// Another attempt of the part is coming: "part 2 of 5: retry 1/3 in 2 s:
    /// HTTP 503", so that the lines of two parts of one file differ.
    retry::Announce retrying;
    /// The part has ended: with the envelope's `data`, or with the failure
    /// that ended it (the run fails with it).
    std::function<void(Json&& data, std::exception_ptr failure)> ended;
};

class ZentrelApi {
public:
    /// `patience`: how long requests wait for what a service may never do.
    ZentrelApi(std::string server, std::string api_key, std::optional<double> timeout = std::nullopt,
               bool debug = false, http::Patience patience = http::program_patience());
    ~ZentrelApi();
    ZentrelApi(const ZentrelApi&) = delete;
    ZentrelApi& operator=(const ZentrelApi&) = delete;

    /// Releases the connection pool. Idempotent; the destructor calls it too.
    void close();

    /// From now on up to `jobs` requests may run at once (see client()),
    /// on as many reused connections. 1, the default: one at a time on one
    /// connection. Call while no request runs.
    void set_jobs(int jobs);
    /// The client every request of this API goes through.
    http::Client& client() { return *client_; }
    /// Up to `retries` more attempts of a request that failed in a way
    /// another attempt may mend (retry_policy.hpp); 0, the default: every
    /// request goes once.
    void set_retries(int retries) { retries_ = retries; }
    int retries() const { return retries_; }
    /// From now on a transfer that moves no byte for `stall_timeout` fails
    /// (a failure on the way, worth another attempt); nullopt, the default:
    /// a transfer waits until its connection fails. The API's patience may
    /// stand a shorter limit for it (Patience::stall_limit).
    void set_stall_timeout(std::optional<std::chrono::seconds> stall_timeout);
    /// Where the announcement of each retry of a request that runs on its
    /// own goes (a transfer's goes to its events); nowhere without a sink.
    void set_retry_sink(RetrySink sink) { retry_sink_ = std::move(sink); }

    Json list_models(const std::optional<std::string>& model_name = std::nullopt, const AnswerReader& reader = {});
    Json model_detail(const std::string& model_name, const std::optional<std::string>& model_version = std::nullopt,
                      const AnswerReader& reader = {});
    /// Read as the answer arrives (its `reader`'s sinks run on a thread of
    /// the reading while the request runs; `restart` when an attempt starts
    /// again).
    Json list_files(const std::string& model_name, const std::optional<std::string>& model_version = std::nullopt,
                    const std::optional<std::string>& path = std::nullopt, const AnswerReader& reader = {});
    Json create_upload_session(const Json& payload);
    /// The same with the payload as its JSON text, written by the caller
    /// (an upload of many files never holds its request as JSON), and the
    /// model it is for, named in its failures.
    Json create_upload_session_from_text(std::string payload, const std::string& model_name);
    /// Starts `part` as one transfer of `loop`: no time-out, its body read
    /// at most 1 MiB at a time while it is sent, from the part's first byte
    /// on every attempt; retried as retries() allows, while the loop's other
    /// transfers run on. `events.ended` comes once.
    void upload_part(TransferLoop& loop, PartUpload part, PartEvents events);
    /// One part on its own: sends `size` bytes read from `stream` at its
    /// current position, leaving it just after them, through the same path
    /// (a loop of its own on client()).
    Json upload_part(const std::string& session_id, const std::string& file_id, int64_t part_number,
                     FileHandle& stream, int64_t size);
    Json complete_upload_session(const std::string& session_id);
    /// One file's download as transfers of `loop` (the steps:
    /// file_download.hpp): a request from its partial file's length, or
    /// ranged segments, as many at once as the loop has room for, each
    /// retried as retries() allows; no time-out (with a stall limit, a
    /// transfer that moves no byte that long fails). Nothing is sent before
    /// the download's begin().
    std::unique_ptr<DownloadTransfer> download_file(TransferLoop& loop, FileDownloadPlan plan,
                                                    ProgressCallback progress_callback, DownloadEvents events);
    /// One file on its own into `output` through its partial file
    /// (`partial_file`, or `output` + ".part" when empty), through the same
    /// path (a loop of its own on client()). `segments`: the file's segment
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
    double timeout() const { return timeout_; }
    /// Where trace lines go; without a sink they go nowhere (the library
    /// never writes to the terminal itself).
    void set_trace_sink(TraceSink sink) { trace_sink_ = std::move(sink); }
    /// A PEM file of CA certificates that every request trusts instead of
    /// the system's; empty (the default) for the system's.
    void set_ca_bundle(std::string path) { ca_bundle_ = std::move(path); }
    /// Called often while any request runs (progress displays refresh from it).
    void set_tick(std::function<void()> tick) { tick_ = std::move(tick); }

private:
    friend http::Request file_content_request(const ZentrelApi& api, const std::string& model_name,
                                              const std::string& remote_path,
                                              const std::optional<std::string>& model_version,
                                              const http::Headers& extra);

    std::string _url(std::string_view path) const;
    /// The request an operation sends: the API key header (unless the
    /// caller's headers carry one), the CA bundle, the time-out or (for a
    /// transfer) the stall limit if one is set, the tick, and its trace line each time it goes out.
    http::Request _prepare_request(std::string_view method, const Endpoint& path,
                                   const RequestOptions& options) const;
    /// Sends one request and returns the answer unchecked.
    http::Response _request(std::string_view method, const Endpoint& path, const RequestOptions& options = {});
    /// _unwrap(_request(...)), attempted again as retries() allows for a
    /// request that may go again as `options.resend` says; each retry is
    /// announced to the retry sink, and the failure after several attempts
    /// says so.
    Json _unwrap_request(std::string_view method, const Endpoint& path, const RequestOptions& options,
                         const AnswerReader& reader = {});
    /// As _unwrap_request, but the answer is read as its bytes arrive, each
    /// piece handed to a JsonFeed: a listing is never held whole as text.
    Json _read_as_it_arrives(std::string_view method, const Endpoint& path, const RequestOptions& options,
                             const AnswerReader& reader);
    Json _read_once_as_it_arrives(std::string_view method, const Endpoint& path, const RequestOptions& options,
                                  const AnswerReader& reader);
    /// The announcements of a request that runs on its own, about `subject`.
    retry::Announce _announce_to_sink(std::string subject) const;
    /// Writes "[debug] {METHOD} {url}" when tracing is on.
    void _trace(std::string_view method, const std::string& url_without_query) const;

    std::string server_;
    std::string api_key_;
    std::string ca_bundle_;
    double timeout_;
    bool debug_;
    http::Patience patience_;
    int retries_ = 0;
    RetrySink retry_sink_;
    TraceSink trace_sink_;
    std::function<void()> tick_;
    std::unique_ptr<http::Client> client_;
};

/// A whole 2xx answer's text from `url` read as list_files reads one as it
/// arrives (in the pieces libcurl's write callback gives, through a
/// JsonFeed): the envelope's `data`, or its failure. For tests and fuzzing.
Json read_as_it_arrives(std::string_view body, const std::string& url, const AnswerReader& reader);

/// The JSON text of a request body: compact, UTF-8 as it is (a text that is
/// not UTF-8 is refused with nlohmann's type error).
std::string json_text(const Json& value);

/// The request for one file's content: no time-out (a stall limit if set), its
/// trace line written each time it goes out, its failures naming the file;
/// the client may send it again on its own.
http::Request file_content_request(const ZentrelApi& api, const std::string& model_name,
                                   const std::string& remote_path, const std::optional<std::string>& model_version,
                                   const http::Headers& extra);

}  // namespace tarvik::api
