#include "tarvik/http.hpp"

#include <curl/curl.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "tarvik/errors.hpp"
#include "tarvik/settings.hpp"

namespace tarvik::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string without_query(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

// A body kept in memory is given its declared length up front: growing by
// doubling would briefly hold up to three times a large answer.
constexpr int64_t MAX_BODY_RESERVE = int64_t(1) << 32;

// State shared with libcurl's callbacks for one request.
struct Exchange {
    const Request* request = nullptr;
    Response response;
    bool headers_done = false;
    int64_t body_remaining = 0;
    bool body_short = false;
    // Stall watch: the bytes moved so far and when that count last changed.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_motion = std::chrono::steady_clock::now();
    bool stalled = false;
    std::exception_ptr failure;

    void reserve_body() {
        if (request->on_body) return;
        const std::string* coding = find_header(response.headers, "Content-Encoding");
        if (coding != nullptr && !coding->empty() && *coding != "identity") return;
        const std::string* length = find_header(response.headers, "Content-Length");
        if (length == nullptr) return;
        const long long declared = std::strtoll(length->c_str(), nullptr, 10);
        if (declared > 0 && declared <= MAX_BODY_RESERVE) response.body.reserve(static_cast<size_t>(declared));
    }

    void finish_headers() {
        if (headers_done) return;
        headers_done = true;
        reserve_body();
        if (request->on_headers) request->on_headers(response);
    }
};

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
    try {
        ex->finish_headers();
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
    try {
        const size_t got = ex->request->body_reader(buffer, capacity);
        if (got == 0) {
            // The source ended before the declared length: never let the
            // server wait for bytes that will not come.
            ex->body_short = true;
            return CURL_READFUNC_ABORT;
        }
        ex->body_remaining -= static_cast<int64_t>(got);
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
        if (downloaded + uploaded != ex->moved) {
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

// An idle kept-alive connection has nothing to read. Bytes waiting there
// came after the declared end of the last body; reused, they would be read
// as the start of the next answer.
bool has_leftover(int socket) {
    if (socket < 0) return false;
    pollfd waiting{socket, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
}

int active_socket(CURL* curl) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return -1;
    return static_cast<int>(socket);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        list = next;
    }
};

// libcurl ignores the upper-case HTTP_PROXY; honour it for plain-HTTP URLs
// unless this looks like a CGI environment, where a client can set it.
std::optional<std::string> uppercase_http_proxy(const std::string& url) {
    if (url.rfind("http://", 0) != 0) return std::nullopt;
    if (std::getenv("http_proxy") != nullptr || std::getenv("REQUEST_METHOD") != nullptr) return std::nullopt;
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper == nullptr || *upper == '\0') return std::nullopt;
    return std::string(upper);
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
}

Client::Client() {
    global_init();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw TransportError("cannot create an HTTP handle");
}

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
    if (has_leftover(idle_socket_)) drop_connections();
    CURL* curl = static_cast<CURL*>(handle_);
    // A reset clears every per-request option but keeps the connection cache.
    curl_easy_reset(curl);

    Exchange ex;
    ex.request = &request;
    ex.response.url = request.url;
    char error_text[CURL_ERROR_SIZE] = {0};

    HeaderList headers;
    for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
    // Never stall a body on "Expect: 100-continue".
    headers.add("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ("tarvik/" + std::string(settings::VERSION)).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1L << 20);
    const auto proxy = uppercase_http_proxy(request.url);
    if (proxy) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());

    if (request.timeout_seconds && *request.timeout_seconds > 0) {
        const long ms = static_cast<long>(*request.timeout_seconds * 1000.0);
        const long seconds = std::max(1L, static_cast<long>(*request.timeout_seconds));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
        // A stall: less than one byte per second for the whole period.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }

    if (request.on_tick || request.stall_seconds) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

    if (request.body_reader) {
        if (request.body_size < 0) {
            throw TransportError(fmt::format("invalid declared body length {}", request.body_size));
        }
        ex.body_remaining = request.body_size;
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read_body);
        curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
        if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode result = curl_easy_perform(curl);
    long opened = 0;
    if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections_opened_ += opened;

    // Checked before the next request goes out, when trailing bytes have had
    // the most time to arrive.
    idle_socket_ = result == CURLE_OK ? active_socket(curl) : -1;

    if (ex.failure) std::rethrow_exception(ex.failure);
    if (ex.stalled) {
        throw TransportError(fmt::format("{} {} stalled: no data moved for {:g} s", request.method,
                                         without_query(request.url), *request.stall_seconds));
    }
    if (result != CURLE_OK) {
        std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        if (ex.body_short) {
            reason = fmt::format("the request body ended {} bytes before its declared length",
                                 ex.body_remaining);
        }
        throw TransportError(
            fmt::format("{} {} failed: {}", request.method, without_query(request.url), reason));
    }
    // An empty body never reaches the write callback.
    if (!ex.headers_done && ex.response.status >= 200) ex.finish_headers();
    return std::move(ex.response);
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
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string encode_path_segment(std::string_view text) {
    // "." and ".." would be read as dot segments by the server.
    if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) out += "%2E";
        return out;
    }
    return percent_encode(text);
}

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
