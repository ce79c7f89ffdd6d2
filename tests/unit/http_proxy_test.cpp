// Which proxy a request goes through (http/proxy): the variables as libcurl
// reads them, the no_proxy list, how a proxy is shown, and that libcurl
// left to itself would have chosen the same.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>

#include "support/raw_server.hpp"
#include "tarvik/http/proxy.hpp"

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;
using tarvik::http::proxy_for;

namespace {

using Variables = std::map<std::string, std::string>;

tarvik::http::EnvironmentLookup lookup_in(const Variables& variables) {
    return [&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

std::string chosen(const std::string& url, const Variables& variables) {
    const auto choice = proxy_for(url, lookup_in(variables));
    return choice ? choice->variable : "";
}

const char* const PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};

TEST(ProxyChoice, EachSchemeReadsItsVariablesInLibcurlsOrder) {
    struct Case {
        const char* name;
        std::string url;
        Variables variables;
        std::string variable;  // "" for no proxy
    };
    const Case cases[] = {
        {"nothing set", "http://svc.example", {}, ""},
        {"http_proxy", "http://svc.example", {{"http_proxy", "p:1"}, {"all_proxy", "q:1"}}, "http_proxy"},
        {"HTTP_PROXY when http_proxy is unset", "http://svc.example", {{"HTTP_PROXY", "p:1"}, {"all_proxy", "q:1"}},
         "HTTP_PROXY"},
        {"HTTP_PROXY not under CGI", "http://svc.example", {{"HTTP_PROXY", "p:1"}, {"REQUEST_METHOD", "GET"}}, ""},
        {"an empty http_proxy counts as unset but keeps HTTP_PROXY out", "http://svc.example",
         {{"http_proxy", ""}, {"HTTP_PROXY", "p:1"}, {"ALL_PROXY", "q:1"}}, "ALL_PROXY"},
        {"https_proxy is for https only", "http://svc.example", {{"https_proxy", "p:1"}}, ""},
        {"https_proxy", "https://svc.example", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "q:1"}}, "https_proxy"},
        {"HTTPS_PROXY", "https://svc.example", {{"HTTPS_PROXY", "q:1"}, {"all_proxy", "r:1"}}, "HTTPS_PROXY"},
        {"http_proxy is for http only", "https://svc.example", {{"http_proxy", "p:1"}}, ""},
        {"all_proxy before ALL_PROXY", "https://svc.example", {{"all_proxy", "p:1"}, {"ALL_PROXY", "q:1"}},
         "all_proxy"},
        {"an empty https_proxy falls through", "https://svc.example", {{"https_proxy", ""}, {"ALL_PROXY", "q:1"}},
         "ALL_PROXY"},
        {"no_proxy names the host", "http://svc.example", {{"http_proxy", "p:1"}, {"no_proxy", "svc.example"}}, ""},
        {"NO_PROXY when no_proxy is empty", "http://svc.example",
         {{"http_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "example"}}, ""},
        {"no_proxy before NO_PROXY", "http://svc.example",
         {{"http_proxy", "p:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}}, "http_proxy"},
    };
    for (const Case& c : cases) EXPECT_EQ(chosen(c.url, c.variables), c.variable) << c.name;
}

TEST(ProxyChoice, NoProxyMatchesNamesDomainsAndNetworks) {
    struct Case {
        const char* host;
        const char* no_proxy;
        bool bypassed;
    };
    const Case cases[] = {
        {"svc.example.com", "*", true},
        {"svc.example.com", "example.com", true},
        {"svc.example.com", ".example.com", true},
        {"svc.example.com", "EXAMPLE.com.", true},
        {"example.com", "example.com", true},
        {"example.com.", "example.com", true},
        {"notexample.com", "example.com", false},
        {"svc.example.com", "other.org, example.com", true},
        {"svc.example.com", "other.org,,\texample.com", true},
        {"svc.example.com", "other.org example.com", true},
        {"svc.example.com", "other.org;example.com", false},
        {"svc.example.com", "* other.org", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "11.0.0.0/8", false},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.1", false},
        {"[::1]", "::1", true},
        {"[fd00::5]", "fd00::/16", true},
        {"[fd00::5]", "fe00::/16", false},
        {"svc.example.com", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarvik::http::bypasses_proxy(c.host, c.no_proxy), c.bypassed) << c.host << " / " << c.no_proxy;
    }
}

TEST(ProxyChoice, AProxyIsShownWithoutItsCredentials) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"http://office-user:s3cret@proxy.corp:3128", "http://proxy.corp:3128"},
        {"proxy.corp:3128", "http://proxy.corp:3128"},
        {"proxy.corp", "http://proxy.corp:1080"},
        {"https://u:p@proxy.corp", "https://proxy.corp:443"},
        {"socks5h://u:p@proxy.corp", "socks5h://proxy.corp:1080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
    };
    for (const Case& c : cases) EXPECT_EQ(tarvik::http::shown_proxy(c.address), c.shown) << c.address;
}

// libcurl's own choice, from the process's environment: one request to
// `host`, whose name this request alone resolves to loopback. Whether the
// proxy saw it tells where it went.
bool libcurl_goes_through(RawServer& proxy, const std::string& scheme, const std::string& host, int port) {
    CURL* curl = curl_easy_init();
    const std::string url = scheme + "://" + host + ":" + std::to_string(port) + "/x";
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    const int before = proxy.connections();
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    return proxy.connections() > before;
}

TEST(ProxyChoice, IsTheChoiceLibcurlMakesItself) {
    // It talks first, so that a TLS handshake with it fails at once.
    RawServer direct(
        0, [](const RawRequest&) { return RawReply{{raw_answer("204 No Content", {}, "", 0)}, 0, true}; },
        raw_answer("204 No Content", {"Connection: close"}, "", 0));
    RawServer proxy(0, [](const RawRequest&) { return RawReply{{raw_answer("204 No Content", {}, "", 0)}, 0, true}; });
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        Variables variables;
        const char* host;
    };
    // The upper-case HTTP_PROXY, which libcurl ignores on purpose, is
    // checked against the binary (Proxies.TheUsualVariablesReachTheClient).
    const std::vector<Case> cases = {
        {{{"http_proxy", at}}, "svc.example.com"},
        {{{"https_proxy", at}}, "svc.example.com"},
        {{{"HTTPS_PROXY", at}}, "svc.example.com"},
        {{{"all_proxy", at}}, "svc.example.com"},
        {{{"ALL_PROXY", at}, {"https_proxy", ""}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "example.com"}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "example.com"}}, "svc.notexample.com"},
        {{{"all_proxy", at}, {"NO_PROXY", ".svc.example.com."}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "other.org svc.example.com"}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "other.org;svc.example.com"}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", " ,, other.org ,svc.example.com"}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "* other.org"}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "SVC.Example.COM"}}, "svc.example.com"},
        {{{"all_proxy", at}, {"no_proxy", "127.0.0.0/8"}}, "127.0.0.1"},
        {{{"all_proxy", at}, {"no_proxy", "127.0.0.2"}}, "127.0.0.1"},
        {{{"all_proxy", at}, {"no_proxy", "*"}}, "svc.example.com"},
    };
    for (const Case& c : cases) {
        for (const char* scheme : {"http", "https"}) {
            for (const char* name : PROXY_VARIABLES) ::unsetenv(name);
            for (const auto& [name, value] : c.variables) ::setenv(name.c_str(), value.c_str(), 1);
            const std::string url = std::string(scheme) + "://" + c.host;
            const bool ours = proxy_for(url + ":" + std::to_string(direct.port()) + "/x").has_value();
            const bool libcurls = libcurl_goes_through(proxy, scheme, c.host, direct.port());
            std::string described;
            for (const auto& [name, value] : c.variables) described += name + "=" + value + " ";
            EXPECT_EQ(ours, libcurls) << described << url;
        }
    }
    for (const char* name : PROXY_VARIABLES) ::unsetenv(name);
}

}  // namespace
