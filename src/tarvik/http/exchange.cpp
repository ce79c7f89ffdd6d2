#include "tarvik/http/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tarvik/http/curl_options.hpp"
#include "tarvik/http/tls_refusal.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/config/settings.hpp"

namespace tarvik::http::detail {
namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t length = size * count;
    try {
        std::string_view line(data, length);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (after a 100 Continue, too) starts a new header set.
            ex->response.headers.clear();
            const auto first = line.find(' ');
            if (first != std::string_view::npos) {
                const auto rest = line.substr(first + 1);
                ex->response.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
                ex->response.reason = rest.size() > 4 ? std::string(trim_ascii(rest.substr(4))) : "";
            }
        } else if (trim_ascii(line).empty()) {
            if (ex->response.status >= 200) ex->finish_headers();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            ex->response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                              std::string(trim_ascii(line.substr(colon + 1))));
        }
    } catch (...) {
        ex->failure = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (ex->receive_rate != nullptr) {
        // libcurl keeps these bytes and hands them over again once the
        // client resumes the transfer.
        if (ex->held != Exchange::Held::Resumed && ex->receive_rate->empty()) {
            ex->held = Exchange::Held::Receiving;
            return CURL_WRITEFUNC_PAUSE;
        }
        ex->held = Exchange::Held::No;
        ex->receive_rate->take(static_cast<int64_t>(length));
    }
    try {
        ex->finish_headers();
        // Counted as the bytes arrive: an answer that never ends stops here.
        ex->body_bytes += static_cast<int64_t>(length);
        const std::optional<int64_t>& cap = ex->request->answer_cap;
        if (cap && ex->body_bytes > *cap) throw answer_too_large(*ex->request, *cap);
        if (ex->request->on_body) {
            ex->request->on_body(data, length);
        } else {
            ex->response.body.append(data, length);
        }
    } catch (...) {
        ex->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t capacity =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * count), ex->body_remaining));
    if (capacity == 0) return 0;
    size_t most = capacity;
    if (ex->send_rate != nullptr) {
        if (ex->held != Exchange::Held::Resumed && ex->send_rate->empty()) {
            ex->held = Exchange::Held::Sending;
            return CURL_READFUNC_PAUSE;
        }
        ex->held = Exchange::Held::No;
        most = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity), ex->send_rate->most_at_once()));
    }
    try {
        const size_t got = ex->request->body_reader(buffer, most);
        if (got == 0) {
            // The source ended before the declared length: never let the
            // server wait for bytes that will not come.
            ex->body_short = true;
            return CURL_READFUNC_ABORT;
        }
        ex->body_remaining -= static_cast<int64_t>(got);
        if (ex->send_rate != nullptr) ex->send_rate->take(static_cast<int64_t>(got));
        return got;
    } catch (...) {
        ex->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int on_transfer_info(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->request->stall_seconds) {
        const auto now = std::chrono::steady_clock::now();
        if (ex->held == Exchange::Held::Receiving || ex->held == Exchange::Held::Sending) {
            ex->last_motion = now;  // held back by the cap: no stall
        } else if (downloaded + uploaded != ex->moved) {
            ex->moved = downloaded + uploaded;
            ex->last_motion = now;
        } else if (now - ex->last_motion > std::chrono::duration<double>(*ex->request->stall_seconds)) {
            ex->stalled = true;
            return 1;  // aborts the transfer
        }
    }
    if (!ex->request->on_tick) return 0;
    try {
        ex->request->on_tick();
    } catch (...) {
        ex->failure = std::current_exception();
        return 1;  // aborts the transfer
    }
    return 0;
}

// libcurl sets the idle time and the interval of TCP keep-alive, but not
// (before 8.9) the number of probes, which is set here on each new socket.
int on_new_socket(void* user, curl_socket_t socket, curlsocktype purpose) {
    auto* ex = static_cast<Exchange*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    const int count = ex->keep_alive->count;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        ex->failure = std::make_exception_ptr(TransportError(
            fmt::format("{} failed: cannot set TCP_KEEPCNT: {}", named(*ex->request), std::strerror(errno))));
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_leftover_bytes(int socket) {
    if (socket < 0) return false;
    pollfd waiting{socket, POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// An answer that declares more than its cap fails before its first byte;
// nothing is set aside for a declared length, so a lie costs nothing.
void Exchange::refuse_declared_excess() const {
    if (!request->answer_cap) return;
    const std::string* length = find_header(response.headers, "Content-Length");
    if (length == nullptr) return;
    errno = 0;
    const unsigned long long declared = std::strtoull(length->c_str(), nullptr, 10);
    if (errno == ERANGE || declared > static_cast<unsigned long long>(*request->answer_cap)) {
        throw answer_too_large(*request, *request->answer_cap);
    }
}

void Exchange::finish_headers() {
    if (headers_done) return;
    headers_done = true;
    refuse_declared_excess();
    if (request->on_headers) request->on_headers(response);
}

Exchange::~Exchange() { curl_slist_free_all(headers_); }

Exchange::Exchange(CURL* curl, const Request& request_in, const KeepAlive& keep_alive_in)
    : request(&request_in), keep_alive(&keep_alive_in), curl_(curl) {
    response.url = request->url;
    response.purpose = request->purpose;
    // A refused option leaves the constructor, and the destructor would not
    // free the header list.
    try {
        set_headers();
        set_connection_options();
        set_callbacks();
        set_method_and_body();
        TARVIK_EASY_SETOPT(curl, CURLOPT_HTTPHEADER, headers_);
    } catch (...) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        throw;
    }
}

void Exchange::set_headers() {
    auto add_header = [this](const std::string& line) {
        curl_slist* next = curl_slist_append(headers_, line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        headers_ = next;
    };
    for (const auto& [name, value] : request->headers) add_header(name + ": " + value);
    // Never stall a body on "Expect: 100-continue".
    add_header("Expect:");
}

// HTTP/1.1 and TLS verified (against the request's CA bundle when it names
// one), redirects never followed, the path as given.
void Exchange::set_connection_options() {
    CURL* curl = curl_;
    TARVIK_EASY_SETOPT(curl, CURLOPT_URL, request->url.c_str());
    TARVIK_EASY_SETOPT(curl, CURLOPT_ERRORBUFFER, error_text_);
    TARVIK_EASY_SETOPT(curl, CURLOPT_NOSIGNAL, 1L);
    TARVIK_EASY_SETOPT(curl, CURLOPT_FOLLOWLOCATION, 0L);
    TARVIK_EASY_SETOPT(curl, CURLOPT_PATH_AS_IS, 1L);
    TARVIK_EASY_SETOPT(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    TARVIK_EASY_SETOPT(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    TARVIK_EASY_SETOPT(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An HTTPS proxy's certificate is verified as the service's is.
    TARVIK_EASY_SETOPT(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    TARVIK_EASY_SETOPT(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!request->ca_bundle.empty()) {
        // The named roots only, for the service and for an HTTPS proxy alike
        // (a company network's own root vouches for both): the system's
        // directory of roots is not consulted either.
        TARVIK_EASY_SETOPT(curl, CURLOPT_CAINFO, request->ca_bundle.c_str());
        TARVIK_EASY_SETOPT(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        TARVIK_EASY_SETOPT(curl, CURLOPT_PROXY_CAINFO, request->ca_bundle.c_str());
        TARVIK_EASY_SETOPT(curl, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    }
    TARVIK_EASY_SETOPT(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    set_keep_alive();
    TARVIK_EASY_SETOPT(curl, CURLOPT_USERAGENT, ("tarvik/" + std::string(settings::VERSION)).c_str());
    TARVIK_EASY_SETOPT(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    set_proxy();

    if (request->timeout_seconds && *request->timeout_seconds > 0) {
        const long ms = static_cast<long>(*request->timeout_seconds * 1000.0);
        const long seconds = std::max(1L, static_cast<long>(*request->timeout_seconds));
        TARVIK_EASY_SETOPT(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
        // A stall: less than one byte per second for the whole period.
        TARVIK_EASY_SETOPT(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        TARVIK_EASY_SETOPT(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }
}

// The proxy chosen once (proxy.hpp) is the one libcurl uses: it is told
// the choice, none included, and does not read the environment again.
void Exchange::set_proxy() {
    CURL* curl = curl_;
    proxy_ = proxy_for(request->url);
    response.proxy = proxy_ ? proxy_->shown : std::string();
    TARVIK_EASY_SETOPT(curl, CURLOPT_PROXY, proxy_ ? proxy_->address.c_str() : "");
    TARVIK_EASY_SETOPT(curl, CURLOPT_NOPROXY, "");
}

// A transfer without a time-out waits for as long as its connection lives:
// keep-alive probes are what end one whose peer is gone (KeepAlive).
void Exchange::set_keep_alive() {
    CURL* curl = curl_;
    TARVIK_EASY_SETOPT(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    TARVIK_EASY_SETOPT(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(keep_alive->idle.count()));
    TARVIK_EASY_SETOPT(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(keep_alive->interval.count()));
    TARVIK_EASY_SETOPT(curl, CURLOPT_SOCKOPTFUNCTION, on_new_socket);
    TARVIK_EASY_SETOPT(curl, CURLOPT_SOCKOPTDATA, this);
}

void Exchange::set_callbacks() {
    CURL* curl = curl_;
    if (request->on_tick || request->stall_seconds) {
        TARVIK_EASY_SETOPT(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
        TARVIK_EASY_SETOPT(curl, CURLOPT_XFERINFODATA, this);
        TARVIK_EASY_SETOPT(curl, CURLOPT_NOPROGRESS, 0L);
    }
    TARVIK_EASY_SETOPT(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    TARVIK_EASY_SETOPT(curl, CURLOPT_HEADERDATA, this);
    TARVIK_EASY_SETOPT(curl, CURLOPT_WRITEFUNCTION, on_body_bytes);
    TARVIK_EASY_SETOPT(curl, CURLOPT_WRITEDATA, this);
}

void Exchange::set_method_and_body() {
    CURL* curl = curl_;
    if (request->body_reader) {
        if (request->body_size < 0) {
            throw TransportError(fmt::format("invalid declared body length {}", request->body_size));
        }
        body_remaining = request->body_size;
        TARVIK_EASY_SETOPT(curl, CURLOPT_UPLOAD, 1L);
        TARVIK_EASY_SETOPT(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request->body_size));
        TARVIK_EASY_SETOPT(curl, CURLOPT_READFUNCTION, on_read_body);
        TARVIK_EASY_SETOPT(curl, CURLOPT_READDATA, this);
        TARVIK_EASY_SETOPT(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(PIECE_SIZE));
        if (request->method != "PUT") TARVIK_EASY_SETOPT(curl, CURLOPT_CUSTOMREQUEST, request->method.c_str());
    } else if (request->body) {
        TARVIK_EASY_SETOPT(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body->size()));
        TARVIK_EASY_SETOPT(curl, CURLOPT_POSTFIELDS, request->body->data());
        if (request->method != "POST") TARVIK_EASY_SETOPT(curl, CURLOPT_CUSTOMREQUEST, request->method.c_str());
    } else if (request->method == "GET") {
        TARVIK_EASY_SETOPT(curl, CURLOPT_HTTPGET, 1L);
    } else {
        TARVIK_EASY_SETOPT(curl, CURLOPT_CUSTOMREQUEST, request->method.c_str());
    }
}

namespace {

// How far a request libcurl gave up on got: whether the network failed on
// the way (then another attempt may get through), and whether any of the
// request went out before it did.
TransportError::Stage stage_of(CURLcode result, bool went_out) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_FAIL_REWIND:  // a reused connection died and libcurl would have sent the body again
            return went_out ? TransportError::Stage::Sent : TransportError::Stage::NotSent;
        default:
            return TransportError::Stage::Unknown;
    }
}

// The whole reason, read as one phrase: "Could not resolve host: example.org"
// -> "could not resolve host: example.org" (what follows its last ": "
// alone may be only a host name). Each part starts in lower case unless it
// starts with a name in capitals ("SSL_ERROR_SYSCALL").
std::string cause_of(std::string_view reason) {
    std::string cause(reason);
    const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    for (size_t at = 0; at < cause.size(); ) {
        if (is_upper(cause[at]) && (at + 1 >= cause.size() || !is_upper(cause[at + 1]))) {
            cause[at] = static_cast<char>(cause[at] - 'A' + 'a');
        }
        const size_t colon = cause.find(": ", at);
        if (colon == std::string::npos) break;
        at = colon + 2;
    }
    return cause;
}

}  // namespace

Response Exchange::finish(CURLcode result, bool went_out) {
    if (failure) std::rethrow_exception(failure);
    if (stalled) {
        const std::string cause = fmt::format("no data moved for {:g} s", *request->stall_seconds);
        throw TransportError(fmt::format("{} stalled: {}", named(*request), cause),
                             went_out ? TransportError::Stage::Sent : TransportError::Stage::NotSent, cause);
    }
    if (result != CURLE_OK) {
        std::string reason = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(result);
        if (body_short) {
            // The local source changed under the request: not the network's doing.
            reason = fmt::format("the request body ended {} bytes before its declared length", body_remaining);
            throw TransportError(fmt::format("{} failed: {}", named(*request), reason));
        }
        TransportError::Stage stage = stage_of(result, went_out);
        // A handshake the two ends cannot agree on fails every attempt alike.
        if (result == CURLE_SSL_CONNECT_ERROR && tls_refusal(reason)) stage = TransportError::Stage::Unknown;
        // A proxy that answered the tunnel's CONNECT with a refusal (407:
        // its credentials are wrong) said no: only its busy or broken
        // answers may mend. Nothing of the request itself went out.
        long tunnel_status = 0;
        if (curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &tunnel_status) != CURLE_OK) tunnel_status = 0;
        if (tunnel_status >= 400) {
            stage = busy_or_broken(tunnel_status) ? TransportError::Stage::NotSent : TransportError::Stage::Unknown;
        }
        if (result == CURLE_SEND_FAIL_REWIND) reason = "the connection closed before an answer came";
        // Named by where it is, never with its user or password.
        if (caused_by_proxy(result, went_out, tunnel_status)) reason += fmt::format(" (proxy {})", proxy_->shown);
        throw TransportError(fmt::format("{} failed: {}", named(*request), reason), stage,
                             stage == TransportError::Stage::Unknown ? std::string() : cause_of(reason));
    }
    // An empty body never reaches the write callback.
    if (!headers_done && response.status >= 200) finish_headers();
    return std::move(response);
}

// Whether the proxy on the way, not the service, is what failed: it could
// not be reached, or it refused (its SOCKS handshake, its answer to a
// CONNECT), or the request failed before any of it went out and before the
// proxy answered for a tunnel, while only the proxy was being talked to
// (its TCP and TLS handshakes, its certificate). Through SOCKS the
// service's own TLS handshake also comes before anything goes out.
bool Exchange::caused_by_proxy(CURLcode result, bool went_out, long tunnel_status) const {
    if (!proxy_) return false;
    if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT || result == CURLE_PROXY) return true;
    if (tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299)) return true;
    if (proxy_->shown.rfind("socks", 0) == 0) return false;
    return !went_out && tunnel_status == 0 && result != CURLE_COULDNT_RESOLVE_HOST;
}

bool Exchange::met_stray_bytes(CURLcode result) const {
    // libcurl reports an answer without an HTTP status line as HTTP/0.9
    // (refused) or as a weird reply, depending on its version.
    if (result != CURLE_UNSUPPORTED_PROTOCOL && result != CURLE_WEIRD_SERVER_REPLY) return false;
    if (failure || stalled || headers_done || response.status != 0 || !client_may_resend(*request)) return false;
    long opened = 0;
    return curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened == 0;
}

}  // namespace tarvik::http::detail
