// The HTTP client's connection reuse against a server that writes exactly
// what the test says.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/raw_server.hpp"
#include "tarvik/http.hpp"
#include "tarvik/http_concurrent.hpp"

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;

namespace {

// The path has to start with a slash: it is joined straight to the base URL, and the handlers
// compare the result with strings such as "/a".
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
    // Stops the test here if the count is wrong, so the indexing below stays inside the list.
    ASSERT_EQ(server.requests().size(), 2u);
    // Both bodies would read "ok" over two connections as well, so only the connection numbers
    // prove the reuse.
    EXPECT_EQ(server.requests()[0].connection, server.requests()[1].connection);
}

TEST(HttpConnections, BytesBeyondAnAnswerAreNeverReadAsTheNextAnswer) {
    // The first answer is followed, in a write of its own, by what looks like
    // a complete answer to the next request.
    RawServer server(0, [](const RawRequest& request) {
        if (request.path() == "/a") {
            // The length 5 covers "first" alone. A client that simply read on over this connection
            // would take FORGED as its answer to /b.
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
    // A differing number shows that the connection with surplus bytes was given up, not merely
    // drained.
    EXPECT_NE(server.requests()[0].connection, server.requests()[1].connection);
}

tarvik::http::Response get(tarvik::http::ConcurrentClient& client, const RawServer& server, const std::string& path) {
    tarvik::http::Request request;
    request.url = server.base_url() + path;
    return client.send(request);
}

TEST(ConcurrentConnections, BytesBeyondAnAnswerAreNeverReadAsTheNextAnswer) {
    RawServer server(0, [](const RawRequest& request) {
        if (request.path() == "/a") {
            return RawReply{{raw_answer("200 OK", {}, "first", 5), raw_answer("200 OK", {}, "FORGED", 6)}};
        }
        return RawReply{{raw_answer("200 OK", {}, "second", 6)}};
    });
    tarvik::http::ConcurrentClient client(4);
    EXPECT_EQ(get(client, server, "/a").body, "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get(client, server, "/b").body, "second");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].connection, server.requests()[1].connection);
    // The clean connection is kept and reused.
    EXPECT_EQ(get(client, server, "/c").body, "second");
    EXPECT_EQ(server.requests()[2].connection, server.requests()[1].connection);
}

// Each answer echoes its request's path. Twelve requests over at most three connections mean that
// at least one connection carries four or more.
TEST(ConcurrentConnections, RequestsRunTogetherOnAtMostCapacityConnectionsThatAreReused) {
    RawServer server(0, [](const RawRequest& request) {
        return RawReply{{raw_answer("200 OK", {}, request.path(), request.path().size())}};
    });
    tarvik::http::ConcurrentClient client(3);
    std::vector<std::string> answers;
    int next = 0;
    auto fill = [&] {
        // Stopping at capacity matters because one more start throws, as checked below.
        while (client.running() < client.capacity() && next < 12) {
            tarvik::http::Request request;
            request.url = server.base_url() + "/r" + std::to_string(next++);
            // The callback refers to the local answers, so every request has to finish before the
            // test returns; the wait loop sees to that.
            client.start(std::move(request), [&](tarvik::http::Response&& response, std::exception_ptr failure) {
                EXPECT_FALSE(failure);
                answers.push_back(response.body);
            });
        }
    };
    fill();
    // Relies on fill having just used all three places with requests still left to start. The null
    // callback is there only to be rejected.
    EXPECT_THROW(client.start(tarvik::http::Request{}, nullptr), std::exception);  // beyond capacity
    // After each wait, fill tops up the free places, so running reaches zero only once next is 12.
    while (client.running() > 0) {
        client.wait();
        fill();
    }
    EXPECT_EQ(answers.size(), 12u);
    std::set<int> connections;
    for (const auto& request : server.requests()) connections.insert(request.connection);
    EXPECT_LE(connections.size(), 3u);
    // The set counts what the server saw; this is the client's own count, which also has to stay
    // within capacity.
    EXPECT_LE(client.connections_opened(), 3);
}

}  // namespace
