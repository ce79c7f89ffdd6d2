/*
 * Builds the text that goes into URLs and into failures about a request. The named() and
 * answer_of() overloads end in with_purpose(), which cuts the query with without_query() and adds
 * the purpose in brackets. The encoders work the other way, turning raw names into URL text. The
 * two failure builders return the error and leave throwing to the caller; answer_too_large() shows
 * the path decoded where it can, while status_failure() shows it as sent.
 */
#include "tarvik/http/message.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tarvik/shared/text.hpp"

namespace tarvik::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal takes its length from `a` alone and would read
    // past a shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

std::string without_query(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

namespace {

std::string with_purpose(const std::string& url, const std::string& purpose) {
    std::string name = without_query(url);
    if (!purpose.empty()) name += " (" + purpose + ")";
    return name;
}

}  // namespace

std::string named(const Request& request) { return named(request.method, request.url, request.purpose); }

std::string named(std::string_view method, const std::string& url, const std::string& purpose) {
    return std::string(method) + " " + with_purpose(url, purpose);
}

std::string answer_of(const Response& response) { return with_purpose(response.url, response.purpose); }

std::string answer_of(const Request& request) { return with_purpose(request.url, request.purpose); }

// The first match wins when a header is repeated. The pointer refers into `headers`, so it is good
// only while that list lives unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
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
            // Since `c` is unsigned, both indexes stay within 0..15: the byte 0xE6 gives 'E' and
            // '6', so "%E6".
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
        // Each member adds at least "=", so `out` is empty only before the first one, even when
        // names are empty.
        out += out.empty() ? '?' : '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

namespace {

// The URL's path as a reader knows it: percent-escapes decoded when what
// they spell is UTF-8 (the model name, the file path), else as sent.
std::string readable_url(const std::string& url) {
    const std::string plain = without_query(url);
    std::string decoded;
    for (size_t at = 0; at < plain.size(); ++at) {
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // Needs two hex digits after the sign; "%4" at the end or "%zz" is copied as it stands.
        // Decoding runs once, so "%2541" reads "%41".
        if (plain[at] == '%' && at + 2 < plain.size() && hex(plain[at + 1]) && hex(plain[at + 2])) {
            decoded += static_cast<char>(std::stoi(plain.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            decoded += plain[at];
        }
    }
    const bool printable = std::none_of(decoded.begin(), decoded.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // One control byte or broken sequence, such as "%0A" or a lone "%E6", drops the whole decoded
    // text in favour of the sent one.
    return printable && text::is_utf8(decoded) ? decoded : plain;
}

}  // namespace

JsonDecodeError answer_too_large(const Request& request, int64_t cap) {
    std::string name = request.method + " " + readable_url(request.url);
    if (!request.purpose.empty()) name += " (" + request.purpose + ")";
    return JsonDecodeError(fmt::format(
        "the answer to {} is larger than {} bytes ({:g} MiB), more than any answer of the service holds; it was not "
        "read further",
        name, cap, static_cast<double>(cap) / (1024.0 * 1024.0)));
}

HttpStatusError status_failure(const Response& response) {
    // The leading space belongs to the reason, so an answer without one reads "HTTP 404 for url:
    // ..." with no double gap.
    const std::string reason = response.reason.empty() ? "" : " " + response.reason;
    const std::string* retry_after = find_header(response.headers, "Retry-After");
    const std::string purpose = response.purpose.empty() ? "" : " (" + response.purpose + ")";
    const std::string proxy =
        response.status == 407 && !response.proxy.empty() ? " (proxy " + response.proxy + ")" : std::string();
    return HttpStatusError(response.status,
                           fmt::format("HTTP {}{} for url: {}{}{}", response.status, reason, without_query(response.url),
                                       purpose, proxy),
                           retry_after ? *retry_after : std::string());
}

}  // namespace tarvik::http
