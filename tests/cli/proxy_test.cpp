// Proxies come from the environment, as the README says: which variables
// send a request through the proxy, and which keep it direct.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "support/tls_authority.hpp"
#include "support/tls_proxy.hpp"

using namespace testing_support;

TEST(Proxies, TheUsualVariablesReachTheClient) {
    PortLock lock(LOCAL_PORT);
    TestServer direct(LOCAL_PORT);
    direct.on_json("GET", api_path("/models"), R"({"code":0,"message":"ok","data":[{"modelName":"direct"}]})");
    // Port 0 lets the system pick a free port, which base_url then reports. The two servers answer
    // with different model names, so the output itself tells which one was asked.
    RawServer proxy(0, [](const RawRequest&) {
        return RawReply{{raw_json_answer(R"([{"modelName":"via-proxy"}])")}};
    });
    const std::string proxy_url = proxy.base_url();
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool proxied;
    };
    // Each row sets the environment of one run and says whether the proxy must get the request.
    // The no_proxy rows name the host without its port.
    const Case cases[] = {
        {"no variable", {}, false},
        {"http_proxy", {{"http_proxy", proxy_url}}, true},
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, true},
        {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, true},
        {"https_proxy is for https only", {{"https_proxy", proxy_url}}, false},
        {"NO_PROXY names the host", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"no_proxy names the host", {{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}}, false},
        {"NO_PROXY names another host", {{"http_proxy", proxy_url}, {"NO_PROXY", "example.invalid"}}, true},
        // A CGI program may get HTTP_PROXY from a request header ("httpoxy").
        {"HTTP_PROXY under CGI", {{"HTTP_PROXY", proxy_url}, {"REQUEST_METHOD", "GET"}}, false},
    };
    for (const Case& c : cases) {
        // Both servers live through all rows and keep their lists of requests, so each run is
        // judged by the difference.
        const size_t proxied_before = proxy.requests().size();
        const size_t direct_before = direct.requests().size();
        const RunResult result =
            run_tarvik({"models", "list", "--debug", "local"}, {.home = home.path(), .env = c.env});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_NE(result.out.find(c.proxied ? "via-proxy" : "direct"), std::string::npos) << c.name << result.out;
        // Counting at both servers also catches a request sent twice, or one sent both ways, which
        // the output alone would not show.
        EXPECT_EQ(proxy.requests().size() - proxied_before, c.proxied ? 1u : 0u) << c.name;
        EXPECT_EQ(direct.requests().size() - direct_before, c.proxied ? 0u : 1u) << c.name;
        // EXPECT does not stop the test, so this guards back() against an empty list when the
        // proxy was not asked.
        if (c.proxied && proxy.requests().size() > proxied_before) {
            // A proxy is asked for the whole URL.
            EXPECT_EQ(proxy.requests().back().target, LOCAL_URL + api_path("/models")) << c.name;
        }
    }
}

// A company's HTTPS proxy whose certificate its own root signs: the CA
// bundle that names the root vouches for the proxy too. Without it the
// proxy's certificate is refused, once: another attempt meets the same
// certificate.
TEST(Proxies, AnHttpsProxyIsTrustedThroughTheCaBundle) {
    PortLock lock(LOCAL_PORT);
    // This server expects no request. It is here to record one that goes around the proxy.
    TestServer direct(LOCAL_PORT);
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    std::filesystem::create_directory(home / "ours");
    std::filesystem::create_directory(home / "other");
    const SignedServerFiles ours = write_ca_signed_certificate(home / "ours", "company root");
    const SignedServerFiles other = write_ca_signed_certificate(home / "other", "another root");
    TlsProxy proxy(ours, [](const std::string&) { return raw_json_answer(R"([{"modelName":"via-proxy"}])"); });

    struct Case {
        const char* name;
        // Without a value, the loop leaves TARVIK_CA_BUNDLE out of the environment.
        std::optional<std::filesystem::path> bundle;
        bool trusted;
    };
    const Case cases[] = {
        {"the company root", ours.ca_certificate, true},
        {"the system's roots", std::nullopt, false},
        {"another root", other.ca_certificate, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three retries are allowed on purpose: only then does a single connection show that a
        // refused certificate is not tried again.
        std::map<std::string, std::string> env = {{"http_proxy", proxy.url()}, {"TARVIK_RETRIES", "3"}};
        if (c.bundle) env["TARVIK_CA_BUNDLE"] = c.bundle->string();
        // Connections and handshakes are counted apart. A refused certificate still costs one
        // connection but completes no handshake.
        const int connections_before = proxy.connections();
        const int handshakes_before = proxy.handshakes();
        const RunResult result =
            run_tarvik({"models", "list", "--debug", "local"}, {.home = home.path(), .env = env});
        EXPECT_EQ(proxy.connections() - connections_before, 1);
        if (c.trusted) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find("via-proxy"), std::string::npos) << result.out;
            EXPECT_EQ(proxy.handshakes() - handshakes_before, 1);
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.err.find("Error: TransportError: "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("certificate"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("retry"), std::string::npos) << result.out;
        // The client breaks off while the handshake is under way, so this count must not move.
        EXPECT_EQ(proxy.handshakes(), handshakes_before);
    }
    // A proxy that is refused must not make the program fall back to a direct request.
    EXPECT_TRUE(direct.requests().empty());
}

namespace {

// A loopback port bound but never listening: a connection to it is
// refused, and no other test can take the port while it is held.
class RefusingPort {
public:
    RefusingPort() {
        // SOCK_CLOEXEC keeps the descriptor out of the programs that the test starts, so the port
        // is held by this process alone.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, the address asks for port 0, and bind picks a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The steps run in order and stop at the first failure. getsockname comes last because the
        // chosen port is known only after bind.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot hold a refusing port");
        }
        // The port comes back in network byte order.
        port_ = ntohs(address.sin_port);
    }
    // Closing gives the port up, so the object has to outlive every run that counts on the
    // refusal.
    ~RefusingPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to something else.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

// A failure at the proxy names the proxy, besides the request, so that the
// user looks at the right machine; its user and password never show, in
// the failure, a retry line or a trace line.
TEST(Proxies, AFailureAtTheProxyNamesItWithoutItsCredentials) {
    PortLock lock(LOCAL_PORT);
    TestServer direct(LOCAL_PORT);
    TempDir home;
    write_server_conf(home.path(), TEST_SERVER_CONF);
    std::filesystem::create_directory(home / "tls");
    // The root's certificate is not passed to any run below, so the proxy that uses these files
    // meets a client that does not know its root.
    const SignedServerFiles tls = write_ca_signed_certificate(home / "tls", "company root");
    // Ends in `@`, so that it fits directly between the scheme and the host.
    const std::string CREDENTIALS = "office-user:s3cret-pass@";

    RefusingPort refusing;
    RawServer asks_credentials(0, [](const RawRequest&) {
        return RawReply{{raw_answer("407 Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"office\""},
                                    "", 0)}};
    });
    // In SOCKS5 these two bytes are the protocol version and the answer that no offered login
    // method is acceptable. The length is given explicitly, so the string is exactly the two
    // bytes.
    RawServer socks_refuses(0, [](const RawRequest&) { return RawReply{}; }, std::string("\x05\xff", 2));
    TlsProxy unknown_certificate(tls, [](const std::string&) { return raw_json_answer("[]"); });

    // The form that messages may show. with_credentials builds the form that the environment gets
    // for the same port, and the two differ only in the user and password.
    const auto at = [](const char* scheme, int port) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    };
    const auto with_credentials = [&](const char* scheme, int port) {
        return std::string(scheme) + "://" + CREDENTIALS + "127.0.0.1:" + std::to_string(port);
    };
    struct Case {
        const char* name;
        const char* variable;
        std::string address;
        std::string shown;
        std::string kind;
        // Also decides whether standard output must name the proxy or must not.
        bool retried;
    };
    const Case cases[] = {
        {"a refused connection", "http_proxy", with_credentials("http", refusing.port()), at("http", refusing.port()),
         "TransportError", true},
        {"a 407", "http_proxy", with_credentials("http", asks_credentials.port()),
         at("http", asks_credentials.port()), "HttpStatusError", false},
        {"a SOCKS refusal", "all_proxy", with_credentials("socks5", socks_refuses.port()),
         at("socks5", socks_refuses.port()), "TransportError", false},
        {"a certificate no root vouches for", "http_proxy", with_credentials("https", unknown_certificate.port()),
         at("https", unknown_certificate.port()), "TransportError", false},
    };
    const std::string service_url = LOCAL_URL + api_path("/models");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            run_tarvik({"models", "download", "m", "-o", "out", "--debug", "local"},
                       {.home = home.path(), .env = {{c.variable, c.address}, {"TARVIK_RETRIES", "1"}}, .cwd = home.path()});
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.err.rfind("Error: " + c.kind + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(service_url), std::string::npos) << result.err;
        // Only the refused connection was worth another attempt; its retry line names the proxy too.
        EXPECT_EQ(result.out.find("(proxy " + c.shown + ")") != std::string::npos, c.retried) << result.out;
        EXPECT_NE(result.err.find("(proxy " + c.shown + ")"), std::string::npos) << result.err;
        // User and password are searched for separately and in both streams, so hiding only one of
        // them still fails.
        for (const std::string& secret : {std::string("s3cret-pass"), std::string("office-user")}) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
            EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
        }
    }
    EXPECT_TRUE(direct.requests().empty());
}
