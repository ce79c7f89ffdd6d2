// The loop a command runs its transfers on: work offered while the client
// has room, actions after their wait, another attempt of a failed transfer,
// and the first failure, which stops new work and leaves once the transfers
// under way have ended.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_server.hpp"
#include "tarvik/http/client.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/attempts.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;

namespace {

RawReply ok_reply(const RawRequest& request) {
    return RawReply{{raw_answer("200 OK", {}, request.path(), request.path().size())}};
}

tarvik::http::Request request_for(const RawServer& server, const std::string& path) {
    tarvik::http::Request request;
    request.url = server.base_url() + path;
    return request;
}

TEST(TransferLoop, OffersWorkWhileTheClientHasRoomAndRunsUntilNothingIsLeft) {
    RawServer server(0, ok_reply);
    tarvik::http::Client client(3);
    tarvik::TransferLoop loop(client);
    std::deque<std::string> ready = {"/a", "/b", "/c", "/d", "/e"};
    std::vector<std::string> answers;
    int most_running = 0;
    loop.run([&] {
        EXPECT_TRUE(client.has_room());
        if (ready.empty()) return false;  // more may come once one ends
        const std::string path = ready.front();
        ready.pop_front();
        loop.start(request_for(server, path), [&, path](tarvik::http::Response&& response, std::exception_ptr failure) {
            EXPECT_FALSE(failure);
            answers.push_back(response.body);
            // An answer that makes more work: offered once this one ended.
            if (path == "/a") ready.push_back("/a-follow-up");
        });
        most_running = std::max(most_running, client.running());
        return true;
    });
    EXPECT_EQ(answers.size(), 6u);
    EXPECT_NE(std::find(answers.begin(), answers.end(), "/a-follow-up"), answers.end());
    EXPECT_EQ(most_running, 3);
}

TEST(TransferLoop, AnActionRunsAfterItsWaitAndWhatItMadeReadyIsOffered) {
    RawServer server(0, ok_reply);
    tarvik::http::Client client;
    tarvik::TransferLoop loop(client);
    bool made_ready = false;
    bool sent = false;
    loop.later(std::chrono::milliseconds(1), [&] { made_ready = true; });
    loop.run([&] {
        if (!made_ready || sent) return false;
        sent = true;
        loop.start(request_for(server, "/later"), nullptr);
        return true;
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(server.requests().size(), 1u);
}

// Another attempt of a failed transfer goes when its attempts grant it and
// before new work; once the run has failed, none is granted.
TEST(TransferLoop, AFailedTransferGoesAgainAsItsAttemptsAllow) {
    std::atomic<int> busy_answers = 0;
    RawServer server(0, [&](const RawRequest& request) {
        if (request.path() == "/busy" && busy_answers++ == 0) {
            return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}};
        }
        return ok_reply(request);
    });
    tarvik::http::Client client;
    tarvik::TransferLoop loop(client);
    std::vector<std::string> notices;
    tarvik::retry::Attempts attempts(2, tarvik::http::Resend::AnyTime,
                                     [&](const std::string& notice) { notices.push_back(notice); });
    std::vector<std::string> order;
    std::function<void()> send_busy = [&] {
        order.push_back("busy");
        loop.start(request_for(server, "/busy"), [&](tarvik::http::Response&& response, std::exception_ptr failure) {
            if (!failure && response.status == 503) {
                failure = std::make_exception_ptr(tarvik::HttpStatusError(503, "HTTP 503", "0"));
            }
            if (failure && !loop.retry(attempts, failure, send_busy)) loop.fail(failure);
        });
    };
    bool offered_busy = false;
    bool offered_other = false;
    loop.run([&] {
        if (!offered_busy) {
            offered_busy = true;
            send_busy();
            return true;
        }
        if (offered_other) return false;
        offered_other = true;
        order.push_back("other");
        loop.start(request_for(server, "/other"), nullptr);
        return true;
    });
    // The other goes while the busy one waits its floor (or after it, on a
    // busy machine): the busy one twice, the other once.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "busy");
    EXPECT_EQ(std::count(order.begin(), order.end(), "busy"), 2);
    EXPECT_EQ(notices, std::vector<std::string>{"retry 1/2 in 0 s: HTTP 503"});

    loop.fail(std::make_exception_ptr(tarvik::TransportError("elsewhere")));
    std::exception_ptr failure = std::make_exception_ptr(tarvik::HttpStatusError(503, "HTTP 503", "0"));
    const std::exception_ptr before = failure;
    EXPECT_FALSE(loop.retry(attempts, failure, [] { ADD_FAILURE() << "a retry after the run failed"; }));
    EXPECT_EQ(failure, before);
}

// The first request's answer fails the run while the second is still under
// way (the server holds it until then): nothing new is offered, the action
// waiting for its time never runs, the second ends, and the first failure
// leaves run().
TEST(TransferLoop, TheFirstFailureStopsNewWorkAndLeavesOnceTheTransfersUnderWayEnd) {
    std::mutex mutex;
    std::condition_variable changed;
    bool failed = false;
    RawServer server(0, [&](const RawRequest& request) {
        if (request.path() == "/held") {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return failed; });
        }
        return ok_reply(request);
    });
    tarvik::http::Client client(2);
    tarvik::TransferLoop loop(client);
    int offered = 0;
    bool held_ended = false;
    bool action_ran = false;
    try {
        loop.run([&] {
            if (offered == 2) return false;
            if (offered++ == 0) {
                loop.start(request_for(server, "/held"), [&](tarvik::http::Response&&, std::exception_ptr failure) {
                    EXPECT_FALSE(failure);
                    held_ended = true;
                });
                return true;
            }
            loop.start(request_for(server, "/first"), [&](tarvik::http::Response&&, std::exception_ptr) {
                loop.fail(std::make_exception_ptr(tarvik::TransportError("the first failure")));
                loop.fail(std::make_exception_ptr(tarvik::TransportError("a later failure")));
                loop.later(std::chrono::milliseconds(0), [&] { action_ran = true; });
                const std::lock_guard lock(mutex);
                failed = true;
                changed.notify_all();
            });
            return true;
        });
        FAIL() << "the failure did not leave run()";
    } catch (const tarvik::TransportError& e) {
        EXPECT_STREQ(e.what(), "the first failure");
    }
    EXPECT_TRUE(held_ended);
    EXPECT_FALSE(action_ran);
    EXPECT_EQ(offered, 2);
    EXPECT_TRUE(loop.failed());
}

TEST(TransferLoop, AFailureWhileOfferingWorkLeavesRun) {
    RawServer server(0, ok_reply);
    tarvik::http::Client client(2);
    tarvik::TransferLoop loop(client);
    bool first_ended = false;
    int offered = 0;
    EXPECT_THROW(loop.run([&] {
        if (offered++ == 0) {
            loop.start(request_for(server, "/a"), [&](tarvik::http::Response&&, std::exception_ptr) { first_ended = true; });
            return true;
        }
        throw tarvik::FileSystemError("cannot open the next file");
    }),
                 tarvik::FileSystemError);
    EXPECT_TRUE(first_ended);
    EXPECT_EQ(offered, 2);
}

}  // namespace

// Work a transfer hands over runs off the loop's thread with several jobs
// (here and now with one), its follow-up on the loop's thread, in time for
// run(): nothing is left out, and what the work threw reaches its follow-up.
TEST(TransferLoop, HandedOverWorkRunsOffTheLoopAndItsFollowUpOnItBeforeRunReturns) {
    for (const int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        RawServer server(0, ok_reply);
        tarvik::http::Client client(jobs);
        tarvik::TransferLoop loop(client);
        const std::thread::id loop_thread = std::this_thread::get_id();
        std::deque<std::string> ready = {"/a", "/b", "/c", "/d", "/e", "/f"};
        std::atomic<int> off_loop = 0;
        std::vector<std::string> followed;
        loop.run([&] {
            if (ready.empty()) return false;
            const std::string path = ready.front();
            ready.pop_front();
            loop.start(request_for(server, path), [&, path](tarvik::http::Response&&, std::exception_ptr) {
                loop.off_loop(
                    [&, path] {
                        if (std::this_thread::get_id() != loop_thread) ++off_loop;
                        if (path == "/c") throw tarvik::FileSystemError("cannot rename /c");
                    },
                    [&, path](std::exception_ptr failure) {
                        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
                        std::string seen = path;
                        try {
                            if (failure) std::rethrow_exception(failure);
                        } catch (const tarvik::FileSystemError& e) {
                            seen += std::string(": ") + e.what();
                        }
                        followed.push_back(seen);
                    });
            });
            return true;
        });
        std::sort(followed.begin(), followed.end());
        EXPECT_EQ(followed, (std::vector<std::string>{"/a", "/b", "/c: cannot rename /c", "/d", "/e", "/f"}));
        EXPECT_EQ(off_loop, jobs == 1 ? 0 : 6);
    }
}
