// With the `retries` setting, a transfer command tries a request again when
// the network or a busy service failed it on the way, and never when the
// service refused it or sent bytes that are not the ones asked for. A
// download goes on from the bytes it has; a part goes again from its start;
// a request that changes state on the service goes again only when none of
// it went out. Without the setting, every request goes once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "support/content.hpp"
#include "support/pty_terminal.hpp"
#include "support/raw_server.hpp"
#include "support/test_constants.hpp"
#include "support/run_binary.hpp"
#include "support/test_server.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string CONTENT = testing_support::api_path("/models/m/files/content");
const std::string LISTING = testing_support::api_path("/models/m/files");
const std::string SESSIONS = testing_support::api_path("/upload-sessions");

// Steps one character past each hit, so overlapping matches count too: "aa" occurs twice in "aaa".
// The tests compare exact counts, so a part should be long enough to be unmistakable, which is why
// several callers include the closing newline or a fixed prefix.
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Bytes that differ from piece to piece, so a splice shows.
std::string file_bytes(size_t size) {
    std::string bytes(size, '\0');
    // The i * 7 term repeats every 251 bytes, and i / 4096 shifts the pattern by one at each
    // 4096-byte block. Byte 1 is 7 and byte 36 is 252 % 251 = 1; byte 4096 is 59, where it would
    // be 58 without the shift. Blocks written in the wrong order therefore do not compare equal by
    // accident.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    return bytes;
}

// Lists a single file whose size and MD5 are computed from the given bytes. A handler that later
// sends anything else contradicts its own listing, which is what the wrong-bytes case relies on.
std::string listing_of(const std::string& bytes) {
    return raw_json_answer(R"([{"filePath":"/a.bin","fileSize":)" + std::to_string(bytes.size()) +
                           R"(,"contentHash":")" + reference_md5(bytes) + R"("}])");
}

// The answer to a content request: the whole file, or the range it asks for.
RawReply content_answer(const RawRequest& request, const std::string& bytes) {
    // Handles one range of the form "bytes=from-" or "bytes=from-last", with last inclusive. No
    // header means the whole file with status 200. The bytes must not be empty, because the last
    // index is taken as size() - 1.
    const std::string range = request.header("Range");
    if (range.empty()) return RawReply{{raw_answer("200 OK", {}, bytes, bytes.size())}};
    // Skips the six characters of "bytes="; the number parser then stops at the dash. For
    // "bytes=100-199" this gives 100.
    const size_t from = std::stoull(range.substr(6));
    size_t last = bytes.size() - 1;
    // An open range such as "bytes=100-" has nothing after the dash, so last stays at the end of
    // the file. For "bytes=100-199" it becomes 199, and the body is 199 - 100 + 1 = 100 bytes.
    if (const size_t dash = range.find('-'); dash + 1 < range.size()) last = std::stoull(range.substr(dash + 1));
    const std::string body = bytes.substr(from, last - from + 1);
    return RawReply{{raw_answer("206 Partial Content",
                                {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                                 std::to_string(bytes.size())},
                                body, body.size())}};
}

class Retries : public ::testing::Test {
protected:
    Retries() : lock_(testing_support::LOCAL_PORT) { write_server_conf(home_.path(), testing_support::TEST_SERVER_CONF); }

    // An empty `retries` leaves the variable out of the options altogether; it does not set it to
    // an empty value. A test that needs the variable set but empty has to fill the options itself.
    // The debug arguments are appended here, so callers pass only the command.
    RunResult run(std::vector<std::string> args, const std::string& retries, std::map<std::string, std::string> env = {}) {
        RunOptions options;
        options.home = home_.path();
        options.cwd = work_.path();
        options.env = std::move(env);
        if (!retries.empty()) options.env["TARVIK_RETRIES"] = retries;
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, options);
    }

    // Returns copies in the order in which the server lists them, so callers can use back() for
    // the last request. The path must match exactly: asking for the sessions path does not also
    // return the parts or the completion below it.
    std::vector<RawRequest> requests_to(const RawServer& server, const std::string& path) const {
        std::vector<RawRequest> found;
        for (const RawRequest& request : server.requests()) {
            if (request.path() == path) found.push_back(request);
        }
        return found;
    }

    // Declared first, so the port is locked before the directories are made and released only
    // after they are destroyed.
    PortLock lock_;
    TempDir home_;
    TempDir work_;
};

TEST_F(Retries, AValueOutsideZeroToTwentyStopsTransfersBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string variable;  // "-": unset
        std::string file_line;
        std::string shown;
    };
    const Case cases[] = {
        {"above the bound", "21", "", "\"21\" from the environment variable TARVIK_RETRIES"},
        {"a sign", "-1", "", "\"-1\" from the environment variable TARVIK_RETRIES"},
        {"empty", "", "", "\"\" from the environment variable TARVIK_RETRIES"},
        {"letters in the file", "-", "retries=many\n", "\"many\" from 'retries' in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(testing_support::LOCAL_PORT, [](const RawRequest&) { return RawReply{{raw_json_answer("[]")}}; });
        write_server_conf(home_.path(), testing_support::TEST_SERVER_CONF + c.file_line);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"models", "download", "m", "-o", "out"},
              std::vector<std::string>{"models", "upload", "m", "."}}) {
            RunOptions options;
            options.home = home_.path();
            options.cwd = work_.path();
            if (c.variable != "-") options.env["TARVIK_RETRIES"] = c.variable;
            std::vector<std::string> full = args;
            full.insert(full.end(), {"--debug", "local"});
            const RunResult result = run_tarvik(full, options);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find("重试次数无效 / invalid number of retries: " + c.shown), std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find("allowed: a whole number from 0 to 20"), std::string::npos) << result.err;
        }
        EXPECT_TRUE(server.requests().empty());
    }
}

// The first content request fails on the way; the second is answered.
TEST_F(Retries, ADownloadGoesOnAfterAFailureOnTheWayFromTheBytesItHas) {
    const std::string bytes = file_bytes(3 * 1048576 + 12345);
    const size_t cut_at = 1048576 + 524288 + 7;  // inside a piece: those bytes are not fetched again
    struct Case {
        const char* name;
        std::function<RawReply()> fault;
        std::string cause;           // in the retry line
        std::string last_range;      // of the last content request
        int faults = 1;              // content requests that meet the fault
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"503 with Retry-After", [] { return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "busy", 4)}}; },
         "HTTP 503", ""},
        // A date before what the clock holds: long past, no wait beyond the floor.
        {"503 with a Retry-After date of 1600",
         [] { return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: Sat, 01 Jan 1600 00:00:00 GMT"}, "", 0)}}; },
         "/a.bin: retry 1/3 in 0 s: HTTP 503\n", ""},
        {"500", [] { return RawReply{{raw_answer("500 Internal Server Error", {}, "oops", 4)}}; }, "HTTP 500", ""},
        {"502", [] { return RawReply{{raw_answer("502 Bad Gateway", {}, "", 0)}}; }, "HTTP 502", ""},
        {"504", [] { return RawReply{{raw_answer("504 Gateway Timeout", {}, "", 0)}}; }, "HTTP 504", ""},
        {"408", [] { return RawReply{{raw_answer("408 Request Timeout", {}, "", 0)}}; }, "HTTP 408", ""},
        {"429", [] { return RawReply{{raw_answer("429 Too Many Requests", {"Retry-After: 0"}, "", 0)}}; }, "HTTP 429", ""},
        // The first time on the kept-alive connection of the listing, which
        // libcurl takes for a dead connection and sends the GET again on a
        // new one, where it meets the fault too: that is the failure.
        {"closed without an answer", [] { return RawReply{{}, 0, true}; }, "retry 1/3", "", 2},
        // Cut after it got further: the rest is asked for at once.
        {"body cut short", [&] { return RawReply{{head + bytes.substr(0, cut_at)}, 0, true}; }, "retry 1/3 in 0 s: ",
         "bytes=" + std::to_string(cut_at) + "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_.path() / "out");
        std::atomic<int> content_requests = 0;
        RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == LISTING) return RawReply{{listing_of(bytes)}};
            if (request.path() == CONTENT && content_requests++ < c.faults) return c.fault();
            return content_answer(request, bytes);
        });
        const RunResult result = run({"models", "download", "m", "-o", "out"}, "3");
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin") == bytes);
        const std::vector<RawRequest> sent = requests_to(server, CONTENT);
        ASSERT_EQ(sent.size(), static_cast<size_t>(c.faults) + 1);
        EXPECT_EQ(sent.back().header("Range"), c.last_range);
        // Piped, one plain line per retry; the trace shows both sendings.
        EXPECT_EQ(count_of(result.out, "/a.bin: retry 1/3 in "), 1u) << result.out;
        EXPECT_NE(result.out.find(c.cause), std::string::npos) << result.out;
        EXPECT_EQ(count_of(result.out, "[debug] GET " + testing_support::LOCAL_URL + CONTENT + "\n"), sent.size()) << result.out;
        EXPECT_FALSE(fs::exists(work_.path() / "out" / "m" / "a.bin.part"));
    }
}

// Refusals and wrong bytes are final, whatever the setting says; without
// the setting a failure on the way is final too.
TEST_F(Retries, RefusalsAndWrongBytesAreNeverTriedAgain) {
    const std::string bytes = file_bytes(5000);
    struct Case {
        const char* name;
        std::string retries;
        std::function<RawReply(const RawRequest&)> answer;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"404", "3", [](const RawRequest&) { return RawReply{{raw_answer("404 Not Found", {}, "", 0)}}; },
         "HttpStatusError"},
        {"403", "3", [](const RawRequest&) { return RawReply{{raw_answer("403 Forbidden", {}, "", 0)}}; },
         "HttpStatusError"},
        {"401", "3", [](const RawRequest&) { return RawReply{{raw_answer("401 Unauthorized", {}, "", 0)}}; },
         "HttpStatusError"},
        // A proxy on the way that wants other credentials: asking again may lock the account.
        {"407", "3",
         [](const RawRequest&) {
             return RawReply{{raw_answer("407 Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"office\""}, "", 0)}};
         },
         "HttpStatusError"},
        {"416", "3", [](const RawRequest&) { return RawReply{{raw_answer("416 Range Not Satisfiable", {}, "", 0)}}; },
         "HttpStatusError"},
        {"other bytes than listed", "3",
         [&](const RawRequest&) {
             std::string other = bytes;
             other[10] ^= 1;
             return RawReply{{raw_answer("200 OK", {}, other, other.size())}};
         },
         "IntegrityError"},
        {"503 without the setting", "", [](const RawRequest&) { return RawReply{{raw_answer("503 Service Unavailable", {}, "", 0)}}; },
         "HttpStatusError"},
        {"503 with retries=0", "0", [](const RawRequest&) { return RawReply{{raw_answer("503 Service Unavailable", {}, "", 0)}}; },
         "HttpStatusError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_.path() / "out");
        RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == LISTING) return RawReply{{listing_of(bytes)}};
            return c.answer(request);
        });
        const RunResult result = run({"models", "download", "m", "-o", "out"}, c.retries);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.err.find("Error: " + c.kind + ": "), std::string::npos) << result.err;
        EXPECT_EQ(requests_to(server, CONTENT).size(), 1u);
        EXPECT_EQ(result.out.find("retry"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("attempts"), std::string::npos) << result.err;
    }
}

// A proxy on the way that refuses, over plain HTTP (407: other
// credentials) or as a SOCKS proxy (no method it accepts), is asked once:
// asking a company proxy again with wrong credentials may lock the account.
// (Its refusal of a CONNECT tunnel: HttpProxy in the client's tests.)
TEST_F(Retries, AProxyThatRefusesIsAskedOnce) {
    struct Case {
        const char* name;
        const char* variable;
        const char* scheme;
        std::string greeting;  // written by the proxy as soon as a connection comes
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"an HTTP proxy's 407", "http_proxy", "http", "", "HttpStatusError"},
        {"a SOCKS5 proxy that accepts no method", "all_proxy", "socks5", std::string("\x05\xff", 2), "TransportError"},
    };
    RawServer service(testing_support::LOCAL_PORT, [](const RawRequest&) { return RawReply{{raw_json_answer("[]")}}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer proxy(
            0,
            [](const RawRequest&) {
                return RawReply{{raw_answer("407 Proxy Authentication Required",
                                            {"Proxy-Authenticate: Basic realm=\"office\""}, "", 0)}};
            },
            c.greeting);
        const std::string proxy_url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
        const RunResult result = run({"models", "download", "m", "-o", "out"}, "3", {{c.variable, proxy_url}});
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.err.find("Error: " + c.kind + ": "), std::string::npos) << result.err;
        EXPECT_EQ(proxy.connections(), 1);
        EXPECT_EQ(result.out.find("retry"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("attempts"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Retries, TheLastFailureSaysHowManyAttemptsWereMadeAndKeepsTheBytesForARerun) {
    const std::string bytes = file_bytes(2 * 1048576);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    std::atomic<int> content_requests = 0;
    RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == LISTING) return RawReply{{listing_of(bytes)}};
        if (content_requests++ == 0) return RawReply{{head + bytes.substr(0, 1000)}, 0, true};
        return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}};
    });
    const RunResult result = run({"models", "download", "m", "-o", "out"}, "2");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(requests_to(server, CONTENT).size(), 3u);
    EXPECT_NE(result.err.find("Error: HttpStatusError: HTTP 503 Service Unavailable for url: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("after 3 attempts"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("run the same command again to resume"), std::string::npos) << result.err;
    EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin.part") == bytes.substr(0, 1000));
}

// Answers cut again and again, each attempt getting nothing, a few bytes,
// or only bytes it had before: every such attempt counts, so the service
// sees at most retries + 1 content requests and the command fails with the
// bytes kept. (Past CONTENT_GUARD requests the server refuses, so a client
// that would go on for ever fails the count instead of the time limit.)
TEST_F(Retries, AnswersCutAgainAndAgainEndAtTheRetries) {
    const std::string bytes = file_bytes(3 * 1048576);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    constexpr int CONTENT_GUARD = 40;
    struct Case {
        const char* name;
        std::function<RawReply(const RawRequest&)> answer;
        std::string kept;  // in the partial file after the run
    };
    const std::vector<Case> cases = {
        {"a 200 that ends right after its headers", [&](const RawRequest&) { return RawReply{{head}, 0, true}; }, ""},
        {"every answer cut after 1000 body bytes",
         [&](const RawRequest& request) {
             RawReply reply = content_answer(request, bytes);
             reply.writes[0].resize(reply.writes[0].find("\r\n\r\n") + 4 + 1000);
             reply.close = true;
             return reply;
         },
         bytes.substr(0, 3000)},
        {"the whole file every time, cut at the same byte",
         [&](const RawRequest&) { return RawReply{{head + bytes.substr(0, 1048576 + 7)}, 0, true}; },
         bytes.substr(0, 1048576 + 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_.path() / "out");
        std::atomic<int> content_requests = 0;
        RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == LISTING) return RawReply{{listing_of(bytes)}};
            if (content_requests++ >= CONTENT_GUARD) return RawReply{{raw_answer("404 Not Found", {}, "", 0)}};
            return c.answer(request);
        });
        const RunResult result = run({"models", "download", "m", "-o", "out"}, "2");
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(requests_to(server, CONTENT).size(), 3u);
        EXPECT_NE(result.err.find("Error: TransportError: "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("after 3 attempts"), std::string::npos) << result.err;
        EXPECT_EQ(count_of(result.out, "/a.bin: retry "), 2u) << result.out;
        EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin.part") == c.kept);
    }
}

// A name that cannot be looked up fails each attempt the same way: every
// attempt is made anew (none fails on what the one before left), the last
// failure counts them all, and each retry line gives the whole cause. A
// label over 63 characters is refused by the resolver itself, so no lookup
// leaves the machine.
TEST_F(Retries, ANameThatCannotBeLookedUpIsLookedUpAnewEachAttempt) {
    const std::string proxy_host = std::string(64, 'a') + ".example";
    RawServer server(testing_support::LOCAL_PORT, [](const RawRequest&) { return RawReply{{raw_json_answer("[]")}}; });
    const RunResult result =
        run({"models", "download", "m", "-o", "out"}, "2", {{"http_proxy", "http://" + proxy_host + ":3128"}});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_NE(result.err.find("Error: TransportError: GET " + testing_support::LOCAL_URL + LISTING +
                              " (the files of model 'm') failed: Could not resolve proxy: " + proxy_host +
                              " (proxy http://" + proxy_host + ":3128) (尝试 3 次 / after 3 attempts)"),
              std::string::npos)
        << result.err;
    for (const char* retry : {": retry 1/2 in ", ": retry 2/2 in "}) {
        const size_t line = result.out.find(retry);
        ASSERT_NE(line, std::string::npos) << result.out;
        const size_t cause = result.out.find(" s: ", line);
        EXPECT_EQ(result.out.substr(cause, result.out.find('\n', cause) - cause),
                  " s: could not resolve proxy: " + proxy_host + " (proxy http://" + proxy_host + ":3128)")
            << result.out;
    }
}

// Big files in segments: a segment cut short goes on from its own bytes.
TEST_F(Retries, ASegmentCutShortGoesOnFromItsOwnBytes) {
    const std::string bytes = file_bytes(80 * 1048576 + 99);
    std::atomic<bool> cut = false;
    std::atomic<size_t> body_bytes_sent = 0;
    RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == LISTING) return RawReply{{listing_of(bytes)}};
        RawReply reply = content_answer(request, bytes);
        std::string& whole = reply.writes[0];
        const size_t body_at = whole.find("\r\n\r\n") + 4;
        const std::string range = request.header("Range");
        if (!range.empty() && std::stoull(range.substr(6)) > 0 && !cut.exchange(true)) {
            // Its head and a third of its body, then the connection closes.
            whole.resize(body_at + (whole.size() - body_at) / 3);
            reply.close = true;
        }
        body_bytes_sent += whole.size() - body_at;
        return reply;
    });
    const RunResult result = run({"models", "download", "m", "-o", "out"}, "2", {{"TARVIK_JOBS", "4"}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(cut);
    EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin") == bytes);
    // The bytes that came before the cut are not asked for again.
    EXPECT_EQ(body_bytes_sent, bytes.size());
    // Its retry line names the segment, so two of one file read apart.
    const size_t line = result.out.find("/a.bin: segment ");
    ASSERT_NE(line, std::string::npos) << result.out;
    const std::string text = result.out.substr(line, result.out.find('\n', line) - line);
    EXPECT_NE(text.find(" of 6: retry 1/2 in "), std::string::npos) << text;
}

TEST_F(Retries, AListingTheServiceIsTooBusyToGiveIsAskedAgain) {
    const std::string bytes = file_bytes(100);
    std::atomic<int> listings = 0;
    RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == LISTING) {
            if (listings++ == 0) return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}};
            return RawReply{{listing_of(bytes)}};
        }
        return content_answer(request, bytes);
    });
    const RunResult result = run({"models", "download", "m", "-o", "out"}, "1");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(listings, 2);
    EXPECT_NE(result.out.find("GET " + testing_support::LOCAL_URL + LISTING +
                              " (the files of model 'm'): retry 1/1 in 0 s: HTTP 503\n"),
              std::string::npos)
        << result.out;
}

// The retry line and the failure name the model as typed, never encoded,
// and on one line whatever the name holds.
TEST_F(Retries, RetryLinesNameTheModelReadablyOnOneLine) {
    RawServer server(testing_support::LOCAL_PORT, [](const RawRequest&) {
        return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}};
    });
    const RunResult result = run({"models", "download", "模\n型", "-o", "out"}, "1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count_of(result.out, " (the files of model '模\\n型'): retry 1/1 in 0 s: HTTP 503\n"), 1u)
        << result.out;
    EXPECT_EQ(count_of(result.err, " (the files of model '模\\n型') (尝试 2 次 / after 2 attempts)\n"), 1u)
        << result.err;
}

// On a terminal the file's row says what it waits for, and the note goes
// once bytes move again.
TEST_F(Retries, OnATerminalTheRowSaysWhatItWaitsFor) {
    const std::string bytes = file_bytes(3000);
    std::atomic<int> content_requests = 0;
    RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == LISTING) return RawReply{{listing_of(bytes)}};
        if (content_requests++ == 0) return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 2"}, "", 0)}};
        return content_answer(request, bytes);
    });
    RunOptions options;
    options.home = home_.path();
    options.cwd = work_.path();
    options.env["TARVIK_RETRIES"] = "2";
    VirtualTerminal terminal(30, 120);
    PtyProcess process({"models", "download", "m", "-o", "out", "--debug", "local"}, options, terminal);
    const auto shows = [](const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(process.pump_until([&](const VirtualTerminal& screen) {
        return shows(screen.screen(), "/a.bin") && shows(screen.screen(), "retry 1/2 in 2 s: HTTP 503");
    }));
    EXPECT_EQ(process.finish(), 0) << process.raw();
    const std::vector<std::string> lines = terminal.all_lines();
    EXPECT_FALSE(shows(lines, "retry 1/2")) << process.raw();
    EXPECT_TRUE(shows(lines, "in 0:00:")) << process.raw();
    EXPECT_TRUE(read_file(work_.path() / "out" / "m" / "a.bin") == bytes);
}

class RetriedUpload : public Retries {
protected:
    // Runs after the base constructor, so the working directory already exists. The size is 3 *
    // 1048576 + 17, which makes three full parts and one of 17 bytes at the chunk size used below.
    RetriedUpload() { write_file(work_.path() / "a.bin", file_bytes(3 * 1048576 + 17)); }

    // Has to agree with the file and the chunk size: partCount is 4 for the three full parts and
    // the rest, and the empty uploadedParts means that none may be skipped. Change one of the
    // three and the others must follow.
    static RawReply session_answer() {
        return RawReply{{raw_json_answer(
            R"({"sessionId":"s1","files":[{"action":"upload","path":"/a.bin","fileId":"f1","partCount":4,"uploadedParts":[]}]})")}};
    }
    std::vector<std::string> upload_args() const {
        return {"models", "upload", "m", "a.bin", "-r", "a.bin", "--chunk-size", "1048576"};
    }
};

// Each part is idempotent by its number: one that failed goes again whole.
TEST_F(RetriedUpload, APartAnsweredBusyGoesAgainFromItsStart) {
    struct Case {
        const char* name;
        std::function<RawReply()> fault;
    };
    const std::vector<Case> cases = {
        {"503", [] { return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}}; }},
        {"closed without an answer", [] { return RawReply{{}, 0, true}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> part_two = 0;
        RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == SESSIONS) return session_answer();
            if (request.path() == SESSIONS + "/s1/files/f1/parts/2" && part_two++ == 0) return c.fault();
            return RawReply{{raw_json_answer(R"({"ok":true})")}};
        });
        const RunResult result = run(upload_args(), "2");
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(part_two, 2);
        EXPECT_EQ(requests_to(server, SESSIONS + "/s1/files/f1/parts/1").size(), 1u);
        EXPECT_EQ(requests_to(server, SESSIONS + "/s1/complete").size(), 1u);
        EXPECT_EQ(count_of(result.out, "a.bin: part 2 of 4: retry 1/2 in "), 1u) << result.out;
    }
}

// Two parts of one file retried: each line names its part, so they read apart.
TEST_F(RetriedUpload, TheRetryLinesOfTwoPartsOfOneFileNameTheirParts) {
    std::map<std::string, int> tries;
    std::mutex mutex;
    RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == SESSIONS) return session_answer();
        const std::lock_guard<std::mutex> guard(mutex);
        for (const char* part : {"/s1/files/f1/parts/2", "/s1/files/f1/parts/3"}) {
            if (request.path() == SESSIONS + part && tries[part]++ == 0) {
                return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}};
            }
        }
        return RawReply{{raw_json_answer(R"({"ok":true})")}};
    });
    const RunResult result = run(upload_args(), "2");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(count_of(result.out, "a.bin: part 2 of 4: retry 1/2 in 0 s: HTTP 503\n"), 1u) << result.out;
    EXPECT_EQ(count_of(result.out, "a.bin: part 3 of 4: retry 1/2 in 0 s: HTTP 503\n"), 1u) << result.out;
}

// On a terminal the file's row names the part it waits to send again.
TEST_F(RetriedUpload, OnATerminalTheRowNamesThePartItWaitsFor) {
    std::atomic<int> part_two = 0;
    RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
        if (request.path() == SESSIONS) return session_answer();
        if (request.path() == SESSIONS + "/s1/files/f1/parts/2" && part_two++ == 0) {
            return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 2"}, "", 0)}};
        }
        return RawReply{{raw_json_answer(R"({"ok":true})")}};
    });
    RunOptions options;
    options.home = home_.path();
    options.cwd = work_.path();
    options.env["TARVIK_RETRIES"] = "2";
    VirtualTerminal terminal(30, 120);
    std::vector<std::string> args = upload_args();
    args.insert(args.end(), {"--debug", "local"});
    PtyProcess process(args, options, terminal);
    EXPECT_TRUE(process.pump_until([](const VirtualTerminal& screen) {
        for (const std::string& line : screen.screen()) {
            if (line.find("a.bin") != std::string::npos &&
                line.find("part 2 of 4: retry 1/2 in 2 s: HTTP 503") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << process.raw();
    EXPECT_EQ(process.finish(), 0) << process.raw();
    EXPECT_EQ(part_two, 2);
}

// Opening or completing a session that reached the service is not sent again.
TEST_F(RetriedUpload, ASessionRequestThatReachedTheServiceIsNotSentAgain) {
    for (const std::string& path : {SESSIONS, SESSIONS + "/s1/complete"}) {
        SCOPED_TRACE(path);
        RawServer server(testing_support::LOCAL_PORT, [&](const RawRequest& request) {
            if (request.path() == path) return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}};
            if (request.path() == SESSIONS) return session_answer();
            return RawReply{{raw_json_answer(R"({"ok":true})")}};
        });
        const RunResult result = run(upload_args(), "3");
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(requests_to(server, path).size(), 1u);
        EXPECT_EQ(result.out.find("retry"), std::string::npos) << result.out;
    }
}

// Nothing listens: no byte of the request went out, so even the opening of
// a session is tried again, and the last failure counts the attempts.
TEST_F(RetriedUpload, ASessionRequestThatNeverWentOutIsTriedAgain) {
    const RunResult result = run(upload_args(), "1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count_of(result.out, "[debug] POST " + testing_support::LOCAL_URL + SESSIONS + "\n"), 2u) << result.out;
    EXPECT_NE(result.out.find("POST " + testing_support::LOCAL_URL + SESSIONS + " (an upload session of model 'm'): retry 1/1 in "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Error: TransportError: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("after 2 attempts"), std::string::npos) << result.err;
}

}  // namespace
