#pragma once
// One request on one libcurl easy handle: the options it sets, the state its
// callbacks share and how libcurl's result becomes a Response or a failure.
// The client (client.hpp) runs one Exchange per transfer.

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <optional>

#include "tarvik/http/message.hpp"
#include "tarvik/http/patience.hpp"
#include "tarvik/http/proxy.hpp"
#include "tarvik/http/rate_limit.hpp"

namespace tarvik::http::detail {

void global_init();

/// Whether a kept-alive connection has bytes waiting before a request goes
/// out on it: they came after the declared end of the last answer and would
/// be read as the next one. A connection the server has merely closed (its
/// end of file is all there is to read) does not count: libcurl finds such
/// a connection dead by itself and opens another.
bool has_leftover_bytes(int socket);

class Exchange {
public:
    /// Sets `request` on `curl`, which has just been reset, with the TCP
    /// keep-alive `keep_alive` on any connection it opens. `request` and
    /// `keep_alive` must outlive the transfer. Throws TransportError for an
    /// unusable request.
    Exchange(CURL* curl, const Request& request, const KeepAlive& keep_alive);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    /// The answer, or what went wrong (a callback's own failure first).
    /// `went_out`: the request was handed to a connection (libcurl called
    /// its pre-request callback), so the service may have seen some of it.
    Response finish(CURLcode result, bool went_out);

    /// Whether this request, one the client may resend (a GET), failed
    /// because a kept-alive connection gave bytes that are not an HTTP
    /// answer at all. They are what an earlier answer left after its
    /// declared end and sent too late to be noticed before this request
    /// went out. Nothing of this request's answer was taken, so it may go
    /// again, once, on a new connection.
    bool met_stray_bytes(CURLcode result) const;

    // Callback state (libcurl's callbacks are free functions).
    const Request* request = nullptr;
    const KeepAlive* keep_alive = nullptr;
    Response response;
    bool headers_done = false;
    int64_t body_remaining = 0;
    bool body_short = false;
    int64_t body_bytes = 0;  // of the answer, as they arrived
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_motion = std::chrono::steady_clock::now();
    bool stalled = false;
    std::exception_ptr failure;
    // The client's caps on the bytes per second it receives and sends (none
    // when null), and which one a callback paused the transfer for.
    // `Resumed`: the client let it go on, and its next callback moves its
    // bytes even into debt, so that every transfer held gets its turn (the
    // first one resumed would otherwise take the whole refill every time,
    // and the others' connections would starve).
    enum class Held { No, Receiving, Sending, Resumed };
    RateBucket* receive_rate = nullptr;
    RateBucket* send_rate = nullptr;
    Held held = Held::No;

    void finish_headers();

private:
    void refuse_declared_excess() const;
    void set_headers();
    void set_connection_options();
    void set_keep_alive();
    void set_callbacks();
    void set_method_and_body();
    void set_proxy();
    bool caused_by_proxy(CURLcode result, bool went_out, long tunnel_status) const;

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::optional<ProxyChoice> proxy_;
    char error_text_[CURL_ERROR_SIZE] = {0};
};

}  // namespace tarvik::http::detail
