// A CA bundle in place of the system's roots: what the named file must hold,
// and that every kind of request (a JSON call, a file's content) trusts the
// named root and nothing else, always with verification on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/tls_authority.hpp"
#include "support/tls_proxy.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/config/ca_bundle.hpp"
#include "tarvik/shared/errors.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Handed to check_ca_bundle as plain text saying where the path came from. The refusals must
// repeat it; these tests read no such variable.
const std::string SOURCE = "the environment variable TARVIK_CA_BUNDLE";

// NotFound stands for an error of kind FileNotFoundError, Refused for InvalidValueError, and
// Usable for a check that returns without throwing.
enum class Outcome { Usable, NotFound, Refused };

// An HTTPS service whose certificate only the test root vouches for.
class TlsService {
public:
    explicit TlsService(const SignedServerFiles& tls) : server_(tls.certificate.c_str(), tls.key.c_str()) {
        server_.Get(api_path("/models"), [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":0,"message":"ok","data":[{"modelName":"m"}]})", "application/json");
        });
        server_.Get(api_path("/models/m/files/content"), [](const httplib::Request&, httplib::Response& res) {
            res.set_content("file content", "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TlsService() {
        server_.stop();
        serving_.join();
    }
    bool valid() const { return server_.is_valid(); }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread serving_;
};

// libcurl left to itself with `bundle` as its roots: whether it refuses the
// file ("error setting certificate file") before any handshake.
bool libcurl_refuses_bundle(const std::string& url, const fs::path& bundle) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (url + api_path("/models")).c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result == CURLE_SSL_CACERT_BADFILE;
}

TEST(CaBundleFile, IsUsableOnlyWhenItHoldsAPemCertificate) {
    TempDir dir;
    fs::create_directory(dir / "other");
    const SignedServerFiles tls = write_ca_signed_certificate(dir.path());
    const SignedServerFiles other = write_ca_signed_certificate(dir / "other", "another test root");
    const std::string pem = read_file(tls.ca_certificate);
    // The file is read as TLS will read it (OpenSSL's loader, as libcurl
    // uses it): a certificate block starts a line, far into the file too;
    // a marker in the middle of a line starts nothing.
    write_file(dir / "mid-line.pem", std::string(65536 - 10, '#') + pem);
    write_file(dir / "at-a-line-start.pem", std::string(65536 - 10, '#') + "\n" + pem);
    write_file(dir / "far-in.pem", std::string(300000, '#') + "\n" + pem);
    write_file(dir / "two-roots.pem", pem + read_file(other.ca_certificate));
    write_file(dir / "empty.pem", "");
    write_file(dir / "cut-marker.pem", "-----BEGIN CERTIFI");
    // The markers of a certificate around what is none: libcurl would fail
    // every request with "error setting certificate file".
    write_file(dir / "markers-only.pem",
               "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    write_file(dir / "markers-without-end.pem", "-----BEGIN CERTIFICATE-----\n");
    write_file(dir / "a-sound-root-then-a-broken-one.pem",
               pem + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    fs::create_directory(dir / "a-directory");
    struct Case {
        fs::path path;
        Outcome outcome;
        std::string in_message;  // besides the path and the source
    };
    const Case cases[] = {
        {tls.ca_certificate, Outcome::Usable, ""},
        {dir / "at-a-line-start.pem", Outcome::Usable, ""},
        {dir / "far-in.pem", Outcome::Usable, ""},
        {dir / "two-roots.pem", Outcome::Usable, ""},
        {dir / "mid-line.pem", Outcome::Refused, "holds no PEM certificate"},
        {dir / "markers-only.pem", Outcome::Refused, "holds no PEM certificate"},
        {dir / "markers-without-end.pem", Outcome::Refused, "holds no PEM certificate"},
        {dir / "a-sound-root-then-a-broken-one.pem", Outcome::Refused, "holds no PEM certificate"},
        {dir / "missing.pem", Outcome::NotFound, "CA bundle not found"},
        {dir / "missing-dir" / "ca.pem", Outcome::NotFound, "CA bundle not found"},
        {dir / "empty.pem", Outcome::Refused, "holds no PEM certificate"},
        {dir / "cut-marker.pem", Outcome::Refused, "holds no PEM certificate"},
        {tls.key, Outcome::Refused, "holds no PEM certificate"},  // a key is not a certificate
        {dir / "a-directory", Outcome::Refused, "is not a regular file"},
    };
    TlsService service(tls);
    ASSERT_TRUE(service.valid());
    for (const Case& c : cases) {
        const std::string where = c.path.string();
        if (c.outcome != Outcome::NotFound && fs::is_regular_file(c.path)) {
            // What is refused here is what libcurl would refuse on every request.
            EXPECT_EQ(libcurl_refuses_bundle(service.base_url(), c.path), c.outcome == Outcome::Refused) << where;
        }
        try {
            tarvik::config::check_ca_bundle(c.path, SOURCE);
            EXPECT_EQ(c.outcome, Outcome::Usable) << where << " was accepted";
        } catch (const tarvik::Error& e) {
            const std::string message = e.what();
            EXPECT_EQ(std::string(e.kind()),
                      c.outcome == Outcome::NotFound ? "FileNotFoundError" : "InvalidValueError")
                << where << ": " << message;
            EXPECT_NE(c.outcome, Outcome::Usable) << where << ": " << message;
            EXPECT_NE(message.find(c.path.string()), std::string::npos) << message;
            EXPECT_NE(message.find(SOURCE), std::string::npos) << message;
            EXPECT_NE(message.find(c.in_message), std::string::npos) << message;
        }
    }
}

TEST(CaBundleTls, EveryRequestTrustsTheNamedRootAndNoOther) {
    TempDir dir;
    fs::create_directory(dir / "ours");
    fs::create_directory(dir / "other");
    // Two separate authorities, each in its own directory so their files do not overwrite each
    // other. The service presents the certificate signed by the first; the second is a valid root
    // that has no part in it.
    const SignedServerFiles ours = write_ca_signed_certificate(dir / "ours", "tarvik test root");
    const SignedServerFiles other = write_ca_signed_certificate(dir / "other", "another test root");
    TlsService service(ours);
    ASSERT_TRUE(service.valid());

    struct Case {
        const char* name;
        std::string bundle;  // empty: the system's roots
        bool trusted;
    };
    const Case cases[] = {
        {"the system's roots", "", false},
        {"another root", other.ca_certificate.string(), false},
        {"the signing root", ours.ca_certificate.string(), true},
    };
    for (const Case& c : cases) {
        // A new client for each case, so no open connection or trust setting carries over from the
        // one before. The bundle is set before the first request.
        tarvik::api::ZentrelApi api(service.base_url(), "k", 5.0);
        api.set_ca_bundle(c.bundle);
        // Each case has its own target, so the absence check at the end cannot be upset by another
        // case's download.
        const fs::path target = dir / (std::string(c.name) + ".bin");
        if (c.trusted) {
            EXPECT_EQ(api.list_models()[0]["modelName"], "m") << c.name;
            api.download_file("m", "a.bin", target);
            EXPECT_EQ(read_file(target), "file content") << c.name;
            continue;
        }
        // The JSON call and the download are tried separately, since one of them refusing the
        // certificate says nothing about the other.
        for (const bool content : {false, true}) {
            try {
                if (content) {
                    api.download_file("m", "a.bin", target);
                } else {
                    api.list_models();
                }
                ADD_FAILURE() << c.name << ": an unvouched certificate was trusted";
            } catch (const tarvik::TransportError& e) {
                // A closed port or a timeout is a transport failure too; asking for this word
                // makes sure the certificate was the reason.
                EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << c.name << ": " << e.what();
            }
        }
        // A download that fails in the handshake must leave no file under the target name, not
        // even an empty one.
        EXPECT_FALSE(fs::exists(target)) << c.name;
    }
}

}  // namespace

// A company's HTTPS proxy (https_proxy=https://…) with a certificate of its
// own root, tunnelling to a service its root signs too: the named bundle
// vouches for both, for the tunnel's own TLS and the service's inside it.
TEST(CaBundleTls, AnHttpsProxyIsTrustedThroughTheNamedRootToo) {
    TempDir dir;
    const SignedServerFiles company = write_ca_signed_certificate(dir.path(), "company root");
    TlsService service(company);
    ASSERT_TRUE(service.valid());
    TlsProxy proxy(company, [](const std::string&) { return std::string(); });
    ASSERT_EQ(::setenv("https_proxy", proxy.url().c_str(), 1), 0);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the company root named" : "the system's roots");
        tarvik::api::ZentrelApi api(service.base_url(), "k", 5.0);
        if (named) api.set_ca_bundle(company.ca_certificate.string());
        const int handshakes_before = proxy.handshakes();
        try {
            EXPECT_EQ(api.list_models()[0]["modelName"], "m");
            EXPECT_TRUE(named) << "a proxy no trusted root vouches for was trusted";
            EXPECT_EQ(proxy.handshakes() - handshakes_before, 1);
        } catch (const tarvik::TransportError& e) {
            EXPECT_FALSE(named) << e.what();
            const std::string message = e.what();
            EXPECT_NE(message.find("certificate"), std::string::npos) << message;
            EXPECT_NE(message.find("(proxy " + proxy.url() + ")"), std::string::npos) << message;
            EXPECT_EQ(proxy.handshakes(), handshakes_before);
        }
    }
    ::unsetenv("https_proxy");
    const std::vector<std::string> lines = proxy.request_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "CONNECT 127.0.0.1:" + service.base_url().substr(service.base_url().rfind(':') + 1) + " HTTP/1.1");
}
