#include "tarvik/http/message.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tarvik::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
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

std::string named(const Request& request) { return named(request.method, request.url, request.purpose); }

std::string named(std::string_view method, const std::string& url, const std::string& purpose) {
    std::string name = std::string(method) + " " + without_query(url);
    if (!purpose.empty()) name += " (" + purpose + ")";
    return name;
}

std::string answer_of(const Response& response) {
    std::string name = without_query(response.url);
    if (!response.purpose.empty()) name += " (" + response.purpose + ")";
    return name;
}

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

HttpStatusError status_failure(const Response& response) {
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
