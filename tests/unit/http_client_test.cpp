// The HTTP client against servers that misbehave on purpose: connection
// reuse, time-outs, and a certificate no trusted root vouches for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/tls_files.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/http/message.hpp"
#include "tarvik/http/client.hpp"
#include "tarvik/http/tls_refusal.hpp"
#include "tarvik/transfer/retry_policy.hpp"

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;
using testing_support::api_path;
using testing_support::TEST_API_KEY;

namespace {

// A read: what the client may send again on its own.
tarvik::http::Request a_get(const std::string& url) {
    tarvik::http::Request request;
    request.url = url;
    request.resend = tarvik::http::Resend::AnyTime;
    return request;
}

tarvik::http::Response get(tarvik::http::Client& client, const RawServer& server, const std::string& path) {
    return client.send(a_get(server.base_url() + path));
}

TEST(HttpConnections, KeptAliveConnectionIsReused) {
    RawServer server(0, [](const RawRequest&) { return RawReply{{raw_answer("200 OK", {}, "ok", 2)}}; });
    tarvik::http::Client client;
    EXPECT_EQ(get(client, server, "/a").body, "ok");
    EXPECT_EQ(get(client, server, "/b").body, "ok");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].connection, server.requests()[1].connection);
}

// The first answer is followed, in a write of its own, by what looks like a
// complete answer to the next request; it is there before the next request
// goes out, with one transfer at a time and with several.
TEST(HttpConnections, BytesBeyondAnAnswerAreNeverReadAsTheNextAnswer) {
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        std::promise<void> forged_sent;
        RawServer server(0, [&forged_sent](const RawRequest& request) {
            if (request.path() == "/a") {
                RawReply reply{{raw_answer("200 OK", {}, "first", 5), raw_answer("200 OK", {}, "FORGED", 6)}};
                reply.written = [&forged_sent] { forged_sent.set_value(); };
                return reply;
            }
            return RawReply{{raw_answer("200 OK", {}, "second", 6)}};
        });
        tarvik::http::Client client(jobs);
        EXPECT_EQ(get(client, server, "/a").body, "first");
        forged_sent.get_future().wait();
        EXPECT_EQ(get(client, server, "/b").body, "second");
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_NE(server.requests()[0].connection, server.requests()[1].connection);
        // The clean connection is kept and reused.
        EXPECT_EQ(get(client, server, "/c").body, "second");
        EXPECT_EQ(server.requests()[2].connection, server.requests()[1].connection);
    }
}

// Bytes an answer leaves behind that come only after the next request has
// gone out: no check before sending can see them. What is no HTTP answer makes
// a request the client may resend (a GET) go again on a new connection;
// others fail.
TEST(StrayBytes, LateBytesThatAreNoAnswerSendTheGetAgainOnANewConnection) {
    using tarvik::http::Resend;
    struct Case {
        const char* name;
        const char* method;
        Resend resend;
        bool concurrent;
    };
    const std::vector<Case> cases = {
        {"GET, one at a time", "GET", Resend::AnyTime, false},
        {"GET, several at once", "GET", Resend::AnyTime, true},
        {"DELETE, one at a time", "DELETE", Resend::OnlyUnsent, false},
        {"an upload part, one at a time", "PUT", Resend::ByRetry, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The junk goes out only once the next request is in, ahead of its
        // answer, so no timing lets the client see it earlier.
        std::atomic<int> first_connection = -1;
        RawServer server(0, [&first_connection](const RawRequest& request) {
            if (request.path() == "/a") {
                first_connection = request.connection;
                return RawReply{{raw_answer("200 OK", {}, "", 0)}};
            }
            const std::string answer = raw_answer("200 OK", {}, "second", 6);
            if (request.connection == first_connection) return RawReply{{std::string(100000, 'j') + "\r\n" + answer}};
            return RawReply{{answer}};
        });
        const tarvik::http::Request first = a_get(server.base_url() + "/a");
        tarvik::http::Request second;
        second.method = c.method;
        second.resend = c.resend;
        second.url = server.base_url() + "/b";
        int sendings = 0;  // each one writes a trace line
        second.on_send = [&sendings] { ++sendings; };
        auto run = [&](auto& client) {
            EXPECT_EQ(client.send(first).status, 200);
            if (c.resend == Resend::AnyTime) {
                EXPECT_EQ(client.send(second).body, "second");
                // Sent once on the old connection, once on a new one.
                ASSERT_EQ(server.requests().size(), 3u);
                EXPECT_EQ(sendings, 2);
                EXPECT_EQ(server.requests()[1].connection, server.requests()[0].connection);
                EXPECT_NE(server.requests()[2].connection, server.requests()[0].connection);
                EXPECT_EQ(client.send(second).body, "second");
            } else {
                EXPECT_THROW(client.send(second), tarvik::TransportError);
            }
        };
        tarvik::http::Client client(c.concurrent ? 2 : 1);
        run(client);
    }
}

// A server that writes a line on every new connection before any request:
// each connection holds bytes that are no answer. A GET goes again once on a
// new connection, then fails; it never reconnects without end.
TEST(StrayBytes, AServerThatTalksFirstOnEveryConnectionFailsTheGetAfterOneMoreConnection) {
    for (const int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        RawServer server(
            0, [](const RawRequest&) { return RawReply{{raw_answer("200 OK", {}, "ok", 2)}}; }, "hello\r\n");
        tarvik::http::Client client(jobs);
        EXPECT_THROW(client.send(a_get(server.base_url() + "/a")), tarvik::TransportError);
        EXPECT_LE(server.connections(), 2);
        EXPECT_LE(client.connections_opened(), 2);
    }
}

TEST(ConcurrentConnections, RequestsRunTogetherOnAtMostJobsConnectionsThatAreReused) {
    RawServer server(0, [](const RawRequest& request) {
        return RawReply{{raw_answer("200 OK", {}, request.path(), request.path().size())}};
    });
    tarvik::http::Client client(3);
    std::vector<std::string> answers;
    int next = 0;
    auto fill = [&] {
        while (client.running() < client.jobs() && next < 12) {
            client.start(a_get(server.base_url() + "/r" + std::to_string(next++)), [&](tarvik::http::Response&& response, std::exception_ptr failure) {
                EXPECT_FALSE(failure);
                answers.push_back(response.body);
            });
        }
    };
    fill();
    EXPECT_THROW(client.start(tarvik::http::Request{}, nullptr), std::exception);  // beyond its jobs
    while (client.running() > 0) {
        client.wait();
        fill();
    }
    EXPECT_EQ(answers.size(), 12u);
    std::set<int> connections;
    for (const auto& request : server.requests()) connections.insert(request.connection);
    EXPECT_LE(connections.size(), 3u);
    EXPECT_LE(client.connections_opened(), 3);
}

// A loop that refills as each transfer ends hears of those that ended
// together one at a time; once a Done fails, the rest of its round runs at
// once and the failure leaves the wait.
TEST(ConcurrentConnections, WaitForNextRunsOneDonePerCallAndTheRestOfItsRoundAfterAFailure) {
    RawServer server(0, [](const RawRequest& request) {
        return RawReply{{raw_answer("200 OK", {}, request.path(), request.path().size())}};
    });
    tarvik::http::Client client(3);
    std::vector<std::string> answers;
    int next = 0;
    auto fill = [&] {
        while (client.has_room() && next < 12) {
            client.start(a_get(server.base_url() + "/r" + std::to_string(next++)),
                         [&](tarvik::http::Response&& response, std::exception_ptr failure) {
                             EXPECT_FALSE(failure);
                             answers.push_back(response.body);
                             if (response.body == "/r5") throw std::runtime_error("r5");
                         });
        }
    };
    fill();
    int failures = 0;
    while (client.running() > 0 || client.answers_waiting()) {
        const size_t before = answers.size();
        try {
            client.wait_for_next();
            EXPECT_LE(answers.size() - before, 1u);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "r5");
            EXPECT_FALSE(client.answers_waiting());
            ++failures;
        }
        fill();
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(answers.size(), 12u);
}

// Transfers running together share one bucket: while its clock stands
// still, all of them take no more than it held and one callback's worth
// each, however long they are given; once time moves on they end whole.
TEST(HttpRateCap, TransfersTogetherTakeNoMoreThanTheBucketHolds) {
    const std::string body(300'000, 'x');
    RawServer server(0, [&body](const RawRequest&) { return RawReply{{raw_answer("200 OK", {}, body, body.size())}}; });
    bool flowing = false;
    std::chrono::steady_clock::time_point now{};
    tarvik::http::Client client(2);
    client.set_max_rate(16'384, [&] {
        if (flowing) now += std::chrono::seconds(1);  // a second later at every reading
        return now;
    });
    size_t received = 0;
    int ended = 0;
    for (int i = 0; i < 2; ++i) {
        tarvik::http::Request request = a_get(server.base_url() + "/f" + std::to_string(i));
        request.on_body = [&received](const char*, size_t size) { received += size; };
        client.start(std::move(request), [&ended](tarvik::http::Response&& response, std::exception_ptr failure) {
            EXPECT_FALSE(failure);
            EXPECT_EQ(response.status, 200);
            ++ended;
        });
    }
    client.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_EQ(ended, 0);
    EXPECT_LE(received, 16'384u + 2 * 16'384u);
    flowing = true;
    while (client.running() > 0) client.wait();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(received, 2 * body.size());
}

// Each refill lets every held transfer go on: one that comes first in the
// client's order never takes them all while the other's connection waits.
TEST(HttpRateCap, HeldTransfersGoOnInTurns) {
    const std::string body(200'000, 'x');
    RawServer server(0, [&body](const RawRequest&) { return RawReply{{raw_answer("200 OK", {}, body, body.size())}}; });
    std::chrono::steady_clock::time_point now{};
    tarvik::http::Client client(2);
    client.set_max_rate(16'384, [&now] { return now; });  // time moves only when the test says
    size_t received[2] = {0, 0};
    std::optional<size_t> other_at_first_end;
    for (int i = 0; i < 2; ++i) {
        tarvik::http::Request request = a_get(server.base_url() + "/f" + std::to_string(i));
        request.on_body = [&received, i](const char*, size_t size) { received[i] += size; };
        client.start(std::move(request), [&, i](tarvik::http::Response&&, std::exception_ptr failure) {
            EXPECT_FALSE(failure);
            if (!other_at_first_end) other_at_first_end = received[1 - i];
        });
    }
    // A second at a time, each one a refill of one callback's worth.
    for (int step = 0; step < 5000 && client.running() > 0; ++step) {
        now += std::chrono::seconds(1);
        client.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
    EXPECT_EQ(client.running(), 0);
    EXPECT_EQ(received[0] + received[1], 2 * body.size());
    ASSERT_TRUE(other_at_first_end);
    EXPECT_GE(*other_at_first_end, body.size() / 2);
}

TEST(HttpTimeouts, TheClientWaitsSixtySecondsUnlessTold) {
    EXPECT_EQ(tarvik::api::ZentrelApi("http://127.0.0.1:1", TEST_API_KEY).timeout(), 60.0);
    EXPECT_EQ(tarvik::api::ZentrelApi("http://127.0.0.1:1", TEST_API_KEY, 0.5).timeout(), 0.5);
}

TEST(HttpTimeouts, AnAnswerThatStopsComingFailsAfterTheTimeout) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"no answer at all", {}},
        {"headers, then the body stops", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0,"}},
    };
    for (const Case& c : cases) {
        RawServer server(0, [&c](const RawRequest&) { return RawReply{c.writes}; });
        tarvik::api::ZentrelApi api(server.base_url(), TEST_API_KEY, 0.5);
        // Run aside, so that a client without a time-out fails the test
        // instead of hanging the suite.
        auto outcome = std::async(std::launch::async, [&api] {
            try {
                api.list_models();
                return std::string("no failure");
            } catch (const tarvik::TransportError&) {
                return std::string("TransportError");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name << ": no time-out";
        EXPECT_EQ(outcome.get(), "TransportError") << c.name;
    }
}

// This process's socket connected to `port` on loopback: a client's side
// of a connection to an in-process server; -1 when there is none.
int socket_connected_to(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

int socket_option(int socket, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, level, name, &value, &length) == 0 ? value : -1;
}

// A transfer waits without a time-out; the probes of TCP keep-alive are
// what end one whose peer is gone, so every connection has them, with the
// client's figures.
TEST(HttpKeepAlive, EveryConnectionProbesItsPeerWithTheClientsFigures) {
    struct Probes {
        int on = -1, idle = -1, interval = -1, count = -1;
    };
    for (const int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        RawServer server(0, [](const RawRequest&) { return RawReply{{raw_answer("200 OK", {}, "ok", 2)}}; });
        tarvik::http::Patience patience;
        patience.keep_alive = {std::chrono::seconds(31), std::chrono::seconds(7), 5};
        tarvik::http::Client client(jobs, patience);
        Probes seen;
        tarvik::http::Request request = a_get(server.base_url() + "/a");
        request.timeout_seconds.reset();  // a transfer's request
        request.on_headers = [&](const tarvik::http::Response&) {
            const int socket = socket_connected_to(server.port());
            seen = {socket_option(socket, SOL_SOCKET, SO_KEEPALIVE), socket_option(socket, IPPROTO_TCP, TCP_KEEPIDLE),
                    socket_option(socket, IPPROTO_TCP, TCP_KEEPINTVL), socket_option(socket, IPPROTO_TCP, TCP_KEEPCNT)};
        };
        EXPECT_EQ(client.send(request).body, "ok");
        EXPECT_EQ(seen.on, 1);
        EXPECT_EQ(seen.idle, 31);
        EXPECT_EQ(seen.interval, 7);
        EXPECT_EQ(seen.count, 5);
    }
}

// The program's figures: a peer that no longer answers ends the transfer
// within two minutes, and a probe or two lost on the way does not.
TEST(HttpKeepAlive, TheProgramGivesUpOnASilentPeerWithinTwoMinutes) {
    const tarvik::http::KeepAlive figures = tarvik::http::Patience{}.keep_alive;
    EXPECT_LE(figures.idle + figures.interval * figures.count, std::chrono::minutes(2));
    EXPECT_GE(figures.count, 3);
    // No stall limit unless one is asked for.
    EXPECT_FALSE(tarvik::http::Patience{}.transfer_stall.has_value());
}

// A proxy that refuses the tunnel to an HTTPS service: its credentials
// wrong (407) or its rules against it (403) is final, never tried again (a
// company proxy may lock the account); a proxy busy for now may let a
// later attempt through. The service's name is never looked up here: the
// proxy is asked for it.
TEST(HttpProxy, ATunnelTheProxyRefusesIsFinalAndOneItIsTooBusyForIsWorthAnother) {
    struct Case {
        const char* answer;
        bool worth_another;
    };
    const Case cases[] = {
        {"407 Proxy Authentication Required", false},
        {"403 Forbidden", false},
        {"503 Service Unavailable", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        RawServer proxy(0, [&](const RawRequest&) {
            return RawReply{{raw_answer(c.answer, {"Proxy-Authenticate: Basic realm=\"office\""}, "", 0)}, 0, true};
        });
        const std::string port = std::to_string(proxy.port());
        ASSERT_EQ(::setenv("https_proxy", ("http://office-user:s3cret@127.0.0.1:" + port).c_str(), 1), 0);
        tarvik::http::Client client;
        std::exception_ptr failure;
        try {
            client.send(a_get("https://zentrel.example/x"));
        } catch (const tarvik::TransportError& e) {
            failure = std::current_exception();
            // The proxy is named, never with its credentials.
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("GET https://zentrel.example/x failed: ", 0), 0u) << message;
            EXPECT_NE(message.find("(proxy http://127.0.0.1:" + port + ")"), std::string::npos) << message;
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
            EXPECT_EQ(message.find("office-user"), std::string::npos) << message;
        }
        ::unsetenv("https_proxy");
        ASSERT_TRUE(failure);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
        for (const tarvik::http::Resend resend : {tarvik::http::Resend::AnyTime, tarvik::http::Resend::OnlyUnsent}) {
            EXPECT_EQ(tarvik::retry::worth_another(failure, resend).has_value(), c.worth_another);
        }
    }
}

// What a failed handshake says, as libcurl gives it: a refusal that every
// attempt would meet again, or a cut that another may get past.
TEST(HttpTls, AHandshakeTheEndsCannotAgreeOnIsARefusalAndACutIsNot) {
    struct Case {
        const char* reason;
        bool refusal;
    };
    const Case cases[] = {
        {"OpenSSL/3.0.19: error:0A00042E:SSL routines::tlsv1 alert protocol version", true},
        {"OpenSSL/3.0.19: error:0A000102:SSL routines::unsupported protocol", true},
        {"OpenSSL/3.0.19: error:0A0000BF:SSL routines::no protocols available", true},
        {"OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number", true},
        {"OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure", true},
        {"OpenSSL/3.0.19: error:0A000418:SSL routines::tlsv1 alert unknown ca", true},
        {"error:1409442E:SSL routines:ssl3_read_bytes:tlsv1 alert protocol version", true},  // OpenSSL 1.1
        {"OpenSSL SSL_connect: Connection reset by peer in connection to zentrel.example:443", false},
        {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to zentrel.example:443", false},
        {"OpenSSL/3.0.19: error:0A000126:SSL routines::unexpected eof while reading", false},
        {"OpenSSL/3.0.19: error:8000006F:system library::Connection refused", false},
        {"error:0A00042", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarvik::http::tls_refusal(c.reason), c.refusal) << c.reason;
    }
}

TEST(HttpTls, ACertificateNoTrustedRootSignedIsRefused) {
    testing_support::TempDir dir;
    const testing_support::TlsFiles tls = testing_support::write_self_signed_certificate(dir.path());
    httplib::SSLServer server(tls.certificate.c_str(), tls.key.c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get(api_path("/models"), [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":0,"message":"ok","data":[]})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The server itself answers whoever does not check its certificate.
    httplib::SSLClient unchecked("127.0.0.1", port);
    unchecked.enable_server_certificate_verification(false);
    const auto answer = unchecked.Get(api_path("/models"));
    EXPECT_TRUE(answer && answer->status == 200);

    tarvik::api::ZentrelApi api("https://127.0.0.1:" + std::to_string(port), TEST_API_KEY, 5.0);
    try {
        api.list_models();
        ADD_FAILURE() << "an unverified server was trusted";
    } catch (const tarvik::TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    server.stop();
    serving.join();
}

}  // namespace
