// A CA bundle in place of the system's roots: what the named file must hold,
// and that every kind of request (a JSON call, a file's content) trusts the
// named root and nothing else, always with verification on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/tls_authority.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/config/ca_bundle.hpp"
#include "tarvik/shared/errors.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string SOURCE = "the environment variable TARVIK_CA_BUNDLE";

enum class Outcome { Usable, NotFound, Refused };

TEST(CaBundleFile, IsUsableOnlyWhenItHoldsAPemCertificate) {
    TempDir dir;
    const SignedServerFiles tls = write_ca_signed_certificate(dir.path());
    const std::string pem = read_file(tls.ca_certificate);
    // Read in 64 KiB pieces: a marker across two pieces, or far into the
    // file, must still be found.
    write_file(dir / "across-pieces.pem", std::string(65536 - 10, '#') + pem);
    write_file(dir / "far-in.pem", std::string(300000, '#') + "\n" + pem);
    write_file(dir / "empty.pem", "");
    write_file(dir / "cut-marker.pem", "-----BEGIN CERTIFI");
    fs::create_directory(dir / "a-directory");
    struct Case {
        fs::path path;
        Outcome outcome;
        std::string in_message;  // besides the path and the source
    };
    const Case cases[] = {
        {tls.ca_certificate, Outcome::Usable, ""},
        {dir / "across-pieces.pem", Outcome::Usable, ""},
        {dir / "far-in.pem", Outcome::Usable, ""},
        {dir / "missing.pem", Outcome::NotFound, "CA bundle not found"},
        {dir / "missing-dir" / "ca.pem", Outcome::NotFound, "CA bundle not found"},
        {dir / "empty.pem", Outcome::Refused, "holds no PEM certificate"},
        {dir / "cut-marker.pem", Outcome::Refused, "holds no PEM certificate"},
        {tls.key, Outcome::Refused, "holds no PEM certificate"},  // a key is not a certificate
        {dir / "a-directory", Outcome::Refused, "is not a regular file"},
    };
    for (const Case& c : cases) {
        const std::string where = c.path.string();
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

TEST(CaBundleTls, EveryRequestTrustsTheNamedRootAndNoOther) {
    TempDir dir;
    fs::create_directory(dir / "ours");
    fs::create_directory(dir / "other");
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
        tarvik::api::ZentrelApi api(service.base_url(), "k", 5.0);
        api.set_ca_bundle(c.bundle);
        const fs::path target = dir / (std::string(c.name) + ".bin");
        if (c.trusted) {
            EXPECT_EQ(api.list_models()[0]["modelName"], "m") << c.name;
            api.download_file("m", "a.bin", target);
            EXPECT_EQ(read_file(target), "file content") << c.name;
            continue;
        }
        for (const bool content : {false, true}) {
            try {
                if (content) {
                    api.download_file("m", "a.bin", target);
                } else {
                    api.list_models();
                }
                ADD_FAILURE() << c.name << ": an unvouched certificate was trusted";
            } catch (const tarvik::TransportError& e) {
                EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << c.name << ": " << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(target)) << c.name;
    }
}

}  // namespace
