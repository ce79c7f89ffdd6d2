// The HTTP client's connection reuse against a server that writes exactly
// what the test says.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/raw_server.hpp"
#include "tarvik/http.hpp"

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;

namespace {

tarvik::http::Response get(tarvik::http::Client& client, const RawServer& server, const std::string& path) {
    tarvik::http::Request request;
    request.url = server.base_url() + path;
    return client.send(request);
}

TEST(HttpConnections, KeptAliveConnectionIsReused) {
    RawServer server(0, [](const RawRequest&) { return RawReply{{raw_answer("200 OK", {}, "ok", 2)}}; });
    tarvik::http::Client client;
    EXPECT_EQ(get(client, server, "/a").body, "ok");
    EXPECT_EQ(get(client, server, "/b").body, "ok");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].connection, server.requests()[1].connection);
}

TEST(HttpConnections, BytesBeyondAnAnswerAreNeverReadAsTheNextAnswer) {
    // The first answer is followed, in a write of its own, by what looks like
    // a complete answer to the next request.
    RawServer server(0, [](const RawRequest& request) {
        if (request.path() == "/a") {
            return RawReply{{raw_answer("200 OK", {}, "first", 5), raw_answer("200 OK", {}, "FORGED", 6)}};
        }
        return RawReply{{raw_answer("200 OK", {}, "second", 6)}};
    });
    tarvik::http::Client client;
    EXPECT_EQ(get(client, server, "/a").body, "first");
    // Let the extra bytes arrive before the next request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get(client, server, "/b").body, "second");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].connection, server.requests()[1].connection);
}

}  // namespace
