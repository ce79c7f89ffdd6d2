#pragma once
// What a request and its answer are, for the one HTTP client
// (client.hpp), and the encoding of paths and queries.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/shared/errors.hpp"

namespace tarvik::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Case-insensitive lookup; nullptr when absent.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Response {
    long status = 0;
    std::string reason;   // text after the status code on the status line
    std::string url;      // the URL that was requested
    std::string purpose;  // what it was for (the request's purpose)
    Headers headers;      // of the final response
    std::string body;     // empty when the request streamed its body elsewhere
    std::string proxy;    // the proxy it came through (shown_proxy); empty for none
};

/// Fills at most `capacity` bytes and returns how many; 0 means the source
/// has ended.
using BodyReader = std::function<size_t(char* buffer, size_t capacity)>;

/// Whether a request may go out again once some of it may have reached the
/// service; one none of which went out may always go again. Set once by
/// whoever makes the request, from what the request does: the client asks
/// client_may_resend(), a retry asks retry::worth_another().
enum class Resend {
    /// A read (GET): the client itself sends it again where a connection
    /// failed it unseen (a kept-alive connection that died or held stray
    /// bytes, a new connection left unanswered), and a retry may too.
    AnyTime,
    /// Replaces itself when repeated (an upload part, by its number), but
    /// its body is read once per start: only a retry, which starts it anew
    /// from its first byte, sends it again; the client never does on its own.
    ByRetry,
    /// Opens, completes or deletes: it may have been applied once any of it
    /// went out, so it never goes again after that.
    OnlyUnsent,
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    /// In-memory body (JSON). Sent with a Content-Length.
    std::optional<std::string> body;
    /// Streamed body of exactly `body_size` bytes, pulled while sending.
    /// Ending early fails the request with a TransportError.
    BodyReader body_reader;
    int64_t body_size = -1;
    /// Connect / stall time-out in seconds; nullopt waits without limit.
    std::optional<double> timeout_seconds = 60.0;
    /// Fails the request when no byte moves in either direction for this
    /// long (checked while it runs; independent of timeout_seconds).
    std::optional<double> stall_seconds;
    /// Called once the final status line and headers are in, before the
    /// first body byte (or at the end for an empty body). May throw to stop.
    std::function<void(const Response&)> on_headers;
    /// Receives the body instead of Response::body when set. May throw.
    std::function<void(const char* data, size_t size)> on_body;
    /// Called often while the request runs (also when no byte moves), so a
    /// progress display can refresh speed and time remaining. May throw.
    std::function<void()> on_tick;
    /// The most body bytes its answer may hold (a JSON answer; none for a
    /// file's content): an answer that declares more fails at its headers,
    /// one that goes on past it as the byte beyond it arrives
    /// (answer_too_large).
    std::optional<int64_t> answer_cap;
    /// Called each time the request goes out (a trace line per sending).
    std::function<void()> on_send;
    /// A PEM file of CA certificates trusted instead of the system's; empty
    /// for the system's. Server certificates are verified either way.
    std::string ca_bundle;
    /// What the request is for, in the words a user reads ("file
    /// 'weights/模型.bin'", "part 3 of 12 of 'a.bin'", "model 'm'"): names
    /// as given, never percent-encoded. Set by the operation that makes the
    /// request, the one home of that description: its failures and retry
    /// lines name it beside the URL. Raw text: whoever prints it makes it
    /// safe for the terminal.
    std::string purpose;
    /// Nothing goes out twice unless the request's maker says it may.
    Resend resend = Resend::OnlyUnsent;
};

/// Whether the client may send `request` again on its own, unseen by its
/// caller, once some of it went out.
inline bool client_may_resend(const Request& request) { return request.resend == Resend::AnyTime; }

/// The URL without its query or fragment, as trace lines and messages show it.
std::string without_query(const std::string& url);

/// "{METHOD} {url without query}", then " ({purpose})" when the request has
/// one: how failures and retry lines name a request.
std::string named(const Request& request);
std::string named(std::string_view method, const std::string& url, const std::string& purpose = {});

/// "{url without query} ({purpose})": what gave an answer, for the
/// failures of reading it.
std::string answer_of(const Response& response);
std::string answer_of(const Request& request);

/// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string percent_encode(std::string_view text);

/// Encodes one identifier as a single path segment, so that "/", "?", "#",
/// "%" and dot segments cannot change the request's path.
std::string encode_path_segment(std::string_view text);

/// "?a=1&b=2" with names and values percent-encoded, or "" for no members.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query);

/// Whether an answer with `status`, from the service or from a proxy on
/// the way, says it is busy or broken for now (408, 429, 500, 502, 503,
/// 504), so that a later attempt may get through; any other refusal (401,
/// 403 and 407 above all: asking again with the same credentials may lock
/// an account) is final.
inline bool busy_or_broken(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

/// The failure of an answer that holds (or declares) more than the request's
/// answer cap: a malformed answer, never worth another attempt.
JsonDecodeError answer_too_large(const Request& request, int64_t cap);

/// The failure of an answer whose status lies outside 200..299:
/// "HTTP {status} {reason} for url: {url without query} ({purpose})"; the
/// purpose says readably what the query held. Then " (proxy {proxy})" for a
/// 407, which only the proxy on the way sends.
HttpStatusError status_failure(const Response& response);

}  // namespace tarvik::http
