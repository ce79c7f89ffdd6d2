/*
 * Picks the proxy for a URL from environment variables read through the given lookup. proxy_for()
 * parses the URL with libcurl's parser, lets bypasses_proxy() rule the host out first, then takes
 * the first non-empty variable from a list that depends on the scheme. bypasses_proxy() settles
 * once whether the host is a name, IPv4 or IPv6, and compares the list entries by that kind until
 * one matches. shown_proxy() rebuilds an address from scheme, host and port only, which keeps the
 * user and password out of messages.
 */
#include "tarvik/http/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace tarvik::http {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL; nullopt when it has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A host name matches itself and every name below it: "example.com" keeps
// "www.example.com" away from the proxy, not "notexample.com". One dot at
// either end of the pattern does not count.
bool name_matches(std::string_view name, std::string_view pattern) {
    if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
    if (pattern.size() == name.size()) return same_letters(pattern, name);
    if (pattern.size() > name.size()) return false;
    return name[name.size() - pattern.size() - 1] == '.' && same_letters(name.substr(name.size() - pattern.size()), pattern);
}

// An address matches an address, or a network written with "/bits" (no
// bits, or bits outside the address's size, as libcurl reads them).
bool address_matches(int family, std::string_view address, std::string_view pattern) {
    if (pattern.size() >= 128) return false;
    std::string network(pattern);
    unsigned bits = 0;
    if (const auto slash = network.find('/'); slash != std::string::npos) {
        // atoi gives 0 when no digits follow the slash, which the step below turns into a
        // comparison of the full address.
        bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
        network.resize(slash);
    }
    const unsigned size = family == AF_INET ? 32 : 128;
    if (bits == 0 || (family == AF_INET && bits == 32)) bits = size;
    if (bits > size) return false;
    std::array<unsigned char, 16> ours{};
    std::array<unsigned char, 16> theirs{};
    // inet_pton refuses text of another family, so an IPv4 entry never matches an IPv6 host.
    if (inet_pton(family, std::string(address).c_str(), ours.data()) != 1) return false;
    if (inet_pton(family, network.c_str(), theirs.data()) != 1) return false;
    const unsigned whole = bits / 8;
    if (std::memcmp(ours.data(), theirs.data(), whole) != 0) return false;
    const unsigned rest = bits % 8;
    // A whole number of bytes ends here; for an IPv6 /128, ours[16] would lie past the array.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return ((ours[whole] ^ theirs[whole]) & mask) == 0;
}

const char* given(const EnvironmentLookup& lookup, const char* name) {
    const char* value = lookup(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

const char* process_environment(const char* name) { return std::getenv(name); }

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
    if (host.empty() || no_proxy.empty()) return false;
    // Only a list that is exactly "*" does this; as one entry among others it is compared like a
    // name or address.
    if (no_proxy == "*") return true;
    std::string name(host);
    int family = 0;  // a host name
    if (name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string::npos) return false;
        name = name.substr(1, close - 1);
        family = AF_INET6;
    } else if (unsigned char bytes[4]; inet_pton(AF_INET, name.c_str(), bytes) == 1) {
        family = AF_INET;
    } else if (name.back() == '.') {
        name.pop_back();
    }
    size_t at = 0;
    while (at < no_proxy.size()) {
        while (at < no_proxy.size() && is_blank(no_proxy[at])) ++at;
        const size_t start = at;
        while (at < no_proxy.size() && !is_blank(no_proxy[at]) && no_proxy[at] != ',') ++at;
        const std::string_view pattern = no_proxy.substr(start, at - start);
        // A comma after a blank, as in "a , b", yields an empty pattern here; it is skipped, and
        // the comma loop below moves on.
        if (!pattern.empty() &&
            (family == 0 ? name_matches(name, pattern) : address_matches(family, name, pattern))) {
            return true;
        }
        while (at < no_proxy.size() && no_proxy[at] == ',') ++at;
    }
    return false;
}

std::string shown_proxy(std::string_view address) {
    Url url(curl_url());
    const std::string text(address);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
                    CURLUE_OK) {
        return "(an address that cannot be read)";
    }
    const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or("http"));
    const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
    const std::string port = url_part(url.get(), CURLUPART_PORT).value_or(scheme == "https" ? "443" : "1080");
    return fmt::format("{}://{}:{}", scheme, host, port);
}

std::optional<ProxyChoice> proxy_for(std::string_view url_text, const EnvironmentLookup& lookup) {
    Url url(curl_url());
    const std::string text(url_text);
    // No scheme is guessed here, unlike in shown_proxy(): a URL without one fails to parse and
    // gets no proxy.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
    const char* no_proxy = given(lookup, "no_proxy");
    if (no_proxy == nullptr) no_proxy = given(lookup, "NO_PROXY");
    if (no_proxy != nullptr && bypasses_proxy(host, no_proxy)) return std::nullopt;
    std::vector<const char*> names;
    if (scheme == "http") {
        names.push_back("http_proxy");
        // Uses lookup() rather than given(): an http_proxy that is set but empty still shuts out
        // HTTP_PROXY, and the search goes on with all_proxy.
        if (lookup("http_proxy") == nullptr && lookup("REQUEST_METHOD") == nullptr) names.push_back("HTTP_PROXY");
    } else if (scheme == "https") {
        names = {"https_proxy", "HTTPS_PROXY"};
    }
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const char* name : names) {
        if (const char* value = given(lookup, name)) return ProxyChoice{value, name, shown_proxy(value)};
    }
    return std::nullopt;
}

}  // namespace tarvik::http
