/*
 * Sends requests one at a time over a reused libcurl handle, and holds the header lookup and URL
 * encoding helpers. Bytes left on a kept connection would pass for the next answer, so send()
 * looks for them before reusing it and replaces the handle if there are some. When they show up
 * only during the transfer, the request is repeated once on a new handle.
 */
#include "tarvik/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tarvik/errors.hpp"
#include "tarvik/http_exchange.hpp"

namespace tarvik::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               // std::tolower is undefined for negative values other than EOF, hence the unsigned
               // char parameters.
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

// Returns the first match, ignoring case, or null; the pointer is into `headers` and lives no
// longer than that entry.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
}

Client::Client() {
    detail::global_init();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw TransportError("cannot create an HTTP handle");
}

// The connection cache belongs to the easy handle, so freeing it forces a new connect. If no new
// handle can be made, handle_ stays null and later sends report a closed client.
void Client::drop_connections() {
    idle_socket_ = -1;
    close();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw TransportError("cannot create an HTTP handle");
}

Client::~Client() { close(); }

void Client::close() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = nullptr;
    }
}

Response Client::send(const Request& request) {
    if (handle_ == nullptr) throw TransportError("the HTTP client is closed");
    // Must run before `curl` is taken from handle_, which this may replace.
    if (detail::has_leftover(idle_socket_)) drop_connections();
    CURL* curl = static_cast<CURL*>(handle_);
    // A reset clears every per-request option but keeps the connection cache.
    curl_easy_reset(curl);
    auto exchange = std::make_unique<detail::Exchange>(curl, request);
    auto perform = [&] {
        const CURLcode code = curl_easy_perform(curl);
        long opened = 0;
        if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections_opened_ += opened;
        return code;
    };

    CURLcode result = perform();
    if (exchange->met_stray_bytes(result)) {
        // The exchange was built on the old handle, so it goes before that handle is freed.
        exchange.reset();
        drop_connections();
        curl = static_cast<CURL*>(handle_);
        exchange = std::make_unique<detail::Exchange>(curl, request);
        result = perform();
    }

    // Checked before the next request goes out, when trailing bytes have had
    // the most time to arrive.
    idle_socket_ = result == CURLE_OK ? detail::active_socket(curl) : -1;
    return exchange->finish(result);
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Works on bytes: a space (0x20) becomes "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// Only all-dot text is special: ".." becomes "%2E%2E", while "a.b" stays as it is.
std::string encode_path_segment(std::string_view text) {
    // "." and ".." would be read as dot segments by the server.
    if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) out += "%2E";
        return out;
    }
    return percent_encode(text);
}

// Pairs (a, 1) and (b, "x y") give "?a=1&b=x%20y"; an empty list gives an empty string, without
// the "?".
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out;
    for (const auto& [name, value] : query) {
        out += out.empty() ? '?' : '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

}  // namespace tarvik::http
