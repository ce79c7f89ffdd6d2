#pragma once
// Which proxy a request goes through. It is chosen here once per request,
// from the process's environment as libcurl itself would choose, and
// handed to libcurl, so that the request, the failure that names its proxy
// and the doctor's line about it always mean the same proxy:
//   - http:// URLs: http_proxy; only when it is not set at all and this is
//     not a CGI environment (REQUEST_METHOD set, where a client may set
//     HTTP_PROXY: "httpoxy"), the upper-case HTTP_PROXY, which libcurl
//     itself ignores;
//   - https:// URLs: https_proxy, else HTTPS_PROXY;
//   - either, failing those: all_proxy, else ALL_PROXY;
//   - none when no_proxy (else NO_PROXY) names the URL's host.
// An empty variable counts as unset, as it does for libcurl.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::http {

struct ProxyChoice {
    /// The variable's value as given, credentials included: for libcurl only,
    /// never shown.
    std::string address;
    /// The variable it came from ("https_proxy").
    std::string variable;
    /// How messages show it: shown_proxy(address).
    std::string shown;
};

/// Reads one environment variable; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

/// The process's own environment.
const char* process_environment(const char* name);

/// The proxy of a request to `url`, or none.
std::optional<ProxyChoice> proxy_for(std::string_view url, const EnvironmentLookup& lookup = process_environment);

/// Whether `no_proxy` (libcurl's list: "*", or host names and domains, IPv4
/// and IPv6 addresses with an optional /bits, separated by commas and
/// blanks) keeps a request to `host` (as a URL writes it; an IPv6 address
/// in brackets) away from the proxy.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

/// "scheme://host:port" of a proxy address as libcurl reads it (no scheme
/// is http; no port is 443 for https, 1080 for the others): never its user
/// or password.
std::string shown_proxy(std::string_view address);

}  // namespace tarvik::http
