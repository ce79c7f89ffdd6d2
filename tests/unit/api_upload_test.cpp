/*
 * Checks how the API client uploads one part of a file: the bytes and headers that go out, where
 * the stream is left, and how refusals, dropped connections and retries surface. A test scripts
 * the server's answer, calls upload_part on a client, then compares the recorded requests with
 * slices of the generated file content. Most tests hand over a FileHandle that must already stand
 * at the part's first byte, because upload_part is given a size but no offset. The last one runs
 * three parts on a TransferLoop, where a source callback supplies the bytes and a completion
 * callback receives the answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

using tarvik::FileHandle;
using tarvik::api::ZentrelApi;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::api_path;
using testing_support::TEST_API_KEY;

namespace {

// Matches whatever session, file and part are asked for, so one handler can serve a whole test;
// where the exact path matters, the test compares it separately.
const std::string PART_PATH = api_path(R"(/upload-sessions/.*)");

// GoogleTest builds a new fixture for each test, so the trace and the recorded requests never
// carry over from one test to another.
class UploadPart : public ::testing::Test {
protected:
    void SetUp() override {
        // The i / 4096 term shifts the pattern from one 4096-byte block to the next: byte 0 is 0
        // but byte 4096 is 1, so a read that is off by one block shows up. The 5 extra bytes leave
        // a short tail after three full parts.
        for (int i = 0; i < 3 * 1048576 + 5; ++i) content += static_cast<char>((i * 7 + i / 4096) & 0xFF);
        testing_support::write_file(tmp / "data.bin", content);
    }

    std::unique_ptr<ZentrelApi> make() {
        auto api = std::make_unique<ZentrelApi>(server.base_url(), TEST_API_KEY, std::nullopt, true);
        // The sink keeps a pointer to the fixture, so the client must not outlive the test; the
        // tests hold it in a local variable.
        api->set_trace_sink([this](const std::string& line) { trace.push_back(line); });
        return api;
    }

    // The next byte that the stream yields, or -1 at its end.
    static int next_byte(FileHandle& file) {
        char c;
        // The cast keeps a 0xFF byte at 255, so it cannot be mistaken for the -1 that marks the
        // end. Reading moves the stream on by one byte.
        return file.read(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
    }

    TempDir tmp;
    std::string content;
    TestServer server;
    std::vector<std::string> trace;
};

}  // namespace

TEST_F(UploadPart, SendsExactlySizeBytesFromTheStreamPositionWithDeclaredLength) {
    server.on_json("PUT", PART_PATH, R"({"code":0,"data":{"etag":"x"}})");
    auto api = make();
    // The cases are a part at the start, one that begins off a megabyte boundary and is longer
    // than a megabyte, the 5-byte tail that ends with the file, and a tiny one in the middle.
    const struct {
        int64_t offset;
        int64_t size;
    } cases[] = {{0, 1048576}, {1048577, 1048576 + 524288}, {3 * 1048576, 5}, {17, 3}};
    for (const auto& c : cases) {
        // Without this the count of one request below would hold for the first case alone.
        server.clear_requests();
        FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
        file.seek(c.offset);
        // The call returns the answer's data member, without the envelope that carries the code.
        EXPECT_EQ(api->upload_part("s-1", "f-2", 3, file, c.size), (tarvik::api::Json{{"etag", "x"}}));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.target, api_path("/upload-sessions/s-1/files/f-2/parts/3"));
        // Comparing the whole list of values also fails when the header is sent twice. A declared
        // length and no Transfer-Encoding mean that the body is not chunked.
        EXPECT_EQ(r.header_values("Content-Length"), std::vector<std::string>{std::to_string(c.size)});
        EXPECT_TRUE(r.header_values("Transfer-Encoding").empty());
        EXPECT_TRUE(r.header_values("Expect").empty());
        EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/octet-stream"});
        EXPECT_EQ(r.header_values("apikey"), std::vector<std::string>{TEST_API_KEY});
        // Compared inside EXPECT_TRUE so that a mismatch prints sizes instead of megabytes of
        // binary.
        EXPECT_TRUE(r.body == content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.size)))
            << "offset " << c.offset << " size " << c.size << " got " << r.body.size();
        // Left just after the part, neither rewound nor closed.
        const size_t end = static_cast<size_t>(c.offset + c.size);
        // For the tail, 3145728 + 5 equals the content size, so the expected value is -1; for {17,
        // 3} it is byte 20.
        EXPECT_EQ(next_byte(file), end < content.size() ? static_cast<unsigned char>(content[end]) : -1);
    }
    EXPECT_EQ(trace.back(), "[debug] PUT " + server.base_url() +
                                api_path("/upload-sessions/s-1/files/f-2/parts/3"));
}

TEST_F(UploadPart, IdentifiersAreEncodedAsSinglePathSegments) {
    server.on_json("PUT", PART_PATH, R"({"code":0,"data":null})");
    auto api = make();
    FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
    // Left as they are, the slash would start a new path segment, the question mark would start
    // the query, and \"..\" could be resolved as the parent directory.
    api->upload_part("a/b?c", "..", 12, file, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, api_path("/upload-sessions/a%2Fb%3Fc/files/%2E%2E/parts/12"));
}

TEST_F(UploadPart, EmptyPartSendsEmptyBodyWithoutReadingTheStream) {
    server.on_json("PUT", PART_PATH, R"({"code":0})");
    auto api = make();
    FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
    // A position other than 0 lets the last check tell an untouched stream from a rewound one.
    file.seek(5);
    api->upload_part("s", "f", 1, file, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header_values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_TRUE(requests[0].header_values("Transfer-Encoding").empty());
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(next_byte(file), static_cast<unsigned char>(content[5]));
}

TEST_F(UploadPart, StreamShorterThanThePartIsATransportFailure) {
    server.on_json("PUT", PART_PATH, R"({"code":0})");
    auto api = make();
    FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
    // Ten bytes remain while the call declares 1048576, so the stream runs dry before the declared
    // length is reached.
    file.seek(static_cast<int64_t>(content.size()) - 10);
    EXPECT_THROW(api->upload_part("s", "f", 1, file, 1048576), tarvik::TransportError);
    // The client stays usable for the next request.
    file.seek(0);
    // The failed part used up the stream, hence the seek before this call.
    EXPECT_NO_THROW(api->upload_part("s", "f", 2, file, 10));
}

TEST_F(UploadPart, RefusalsAndInvalidSizes) {
    server.on("PUT", api_path(R"(/upload-sessions/s/files/f/parts/1)"),
              [](const httplib::Request&, httplib::Response& res) {
                  // The body reports success with code 0, so the failure can come from the HTTP
                  // status alone; part 2 is the reverse, refused by the code in its body, whose
                  // message becomes the exception's text.
                  res.status = 413;
                  res.set_content(R"({"code":0})", "application/json");
              });
    server.on_json("PUT", api_path(R"(/upload-sessions/s/files/f/parts/2)"),
                   R"({"code":1,"message":"分片校验失败"})");
    auto api = make();
    FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
    try {
        api->upload_part("s", "f", 1, file, 4);
        FAIL() << "no failure";
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 413);
    }
    file.seek(0);
    try {
        api->upload_part("s", "f", 2, file, 4);
        FAIL() << "no failure";
    } catch (const tarvik::ZentrelApiError& e) {
        EXPECT_EQ(std::string(e.what()), "分片校验失败");
    }
    // Drops the two refused uploads, so that an empty list proves the negative size was rejected
    // before anything was sent.
    server.clear_requests();
    EXPECT_THROW(api->upload_part("s", "f", 3, file, -1), tarvik::InvalidValueError);
    EXPECT_TRUE(server.requests().empty());
}

// The path the upload command takes: each part a transfer of its loop, sent
// again from its first byte by a retry, never by the client on its own.
using testing_support::raw_json_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;

TEST_F(UploadPart, APartAnsweredBusyGoesAgainFromItsFirstByte) {
    // Atomic because the handler runs on the server's side while the test waits in upload_part.
    // The first request sees 0 and gets the 503; the next one is stored.
    std::atomic<int> answered = 0;
    server.on("PUT", PART_PATH, [&](const httplib::Request&, httplib::Response& res) {
        if (answered++ == 0) {
            res.status = 503;
            // Zero seconds keeps the test fast and appears in the expected notice as \"in 0 s\".
            res.set_header("Retry-After", "0");
            return;
        }
        res.set_content(R"({"code":0,"data":"stored"})", "application/json");
    });
    auto api = make();
    api->set_retries(1);
    std::vector<std::string> notices;
    api->set_retry_sink([&](const std::string& subject, const std::string& notice) {
        notices.push_back(subject + ": " + notice);
    });
    FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
    // Starting at 17 shows that the retry returns to the part's own first byte, not to the start
    // of the file.
    file.seek(17);
    const int64_t size = 2 * 1048576 + 3;
    EXPECT_EQ(api->upload_part("s", "f", 4, file, size), "stored");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.body == content.substr(17, static_cast<size_t>(size))) << request.body.size();
    }
    // After two sendings the stream stands one part past 17, at byte 2097172, not two.
    EXPECT_EQ(next_byte(file), static_cast<unsigned char>(content[17 + static_cast<size_t>(size)]));
    EXPECT_EQ(notices, std::vector<std::string>{"PUT " + server.base_url() + api_path("/upload-sessions/s/files/f/parts/4") +
                                                ": part 4: retry 1/1 in 0 s: HTTP 503"});
    EXPECT_EQ(trace.size(), 2u);  // one trace line per sending
}

// A kept-alive connection that closes without answering: a part may have
// been stored, so the client never sends it again by itself; a retry does.
TEST_F(UploadPart, OnlyARetrySendsAnUnansweredPartAgain) {
    for (const int retries : {0, 1}) {
        SCOPED_TRACE(retries);
        // Declared before the server, whose handler refers to it, so that it is destroyed after
        // the server.
        std::atomic<int> requests = 0;
        RawServer raw(0, [&](const RawRequest&) {
            // The counter is 1 for the second request, which gets no answer. With one retry the
            // third request is answered, giving 3 in total; with none the count stays at 2.
            if (requests++ == 1) return RawReply{{}, 0, true};
            return RawReply{{raw_json_answer("null")}};
        });
        ZentrelApi api(raw.base_url(), TEST_API_KEY);
        api.set_retries(retries);
        FileHandle file(tmp / "data.bin", FileHandle::Mode::Read);
        api.upload_part("s", "f", 1, file, 10);  // the connection the next part reuses
        file.seek(0);
        if (retries == 0) {
            EXPECT_THROW(api.upload_part("s", "f", 2, file, 10), tarvik::TransportError);
            EXPECT_EQ(raw.requests().size(), 2u);
        } else {
            EXPECT_NO_THROW(api.upload_part("s", "f", 2, file, 10));
            EXPECT_EQ(raw.requests().size(), 3u);
        }
    }
}

// The service holds each part until all three are in: they only get
// through when they run at once.
TEST_F(UploadPart, PartsRunTogetherOnTheCommandsLoop) {
    std::mutex mutex;
    std::condition_variable arrived;
    int in = 0;
    server.on("PUT", PART_PATH, [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock lock(mutex);
            ++in;
            arrived.notify_all();
            // Waiting releases the lock, which lets the other handlers come in and count
            // themselves. Parts sent one after another would fail here after 60 seconds instead of
            // hanging forever.
            EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return in == 3; }))
                << "the parts did not run together";
        }
        // The last character of the path is the part number, which works as long as it has a
        // single digit. It ties each answer to its part.
        res.set_content(R"({"code":0,"data":")" + req.path.substr(req.path.size() - 1) + R"("})", "application/json");
    });
    auto api = make();
    // With fewer than three jobs the count could not reach 3 while the first handler waits.
    api->set_jobs(3);
    auto file = std::make_shared<FileHandle>(tmp / "data.bin", FileHandle::Mode::Read);
    tarvik::TransferLoop loop(api->client());
    std::map<int64_t, tarvik::api::Json> answers;
    int64_t next = 1;
    // The loop calls this to get more work: true means a part was added, false that none are left.
    loop.run([&] {
        if (next > 3) return false;
        const int64_t number = next++;
        // The outer lambda makes a new reader that starts at the part's first byte, 1048576 for
        // part 2, so a part can be read again from its beginning. Each reader tracks its own
        // offset, which lets the three share one handle. It has no end of its own; the size given
        // beside it bounds the part.
        tarvik::api::PartUpload part{"s", "f", number, 1048576, [file, from = (number - 1) * 1048576] {
                                         return [file, at = from](char* buffer, size_t capacity) mutable {
                                             const size_t got = file->read_at(buffer, capacity, at);
                                             at += static_cast<int64_t>(got);
                                             return got;
                                         };
                                     }};
        api->upload_part(loop, std::move(part),
                         {nullptr, [&answers, number](tarvik::api::Json&& data, std::exception_ptr failure) {
                              // Failures arrive here as an exception pointer, not as a throw from
                              // upload_part. The map has no lock, so these callbacks must not
                              // overlap.
                              EXPECT_FALSE(failure);
                              answers[number] = std::move(data);
                          }});
        return true;
    });
    // Parts may finish in any order; the map sorts them by number and shows that each callback got
    // its own part's answer.
    EXPECT_EQ(answers, (std::map<int64_t, tarvik::api::Json>{{1, "1"}, {2, "2"}, {3, "3"}}));
    for (const auto& request : server.requests()) {
        // Requests are recorded in no fixed order, so the number comes from the path: part 2 is
        // compared with the megabyte that starts at 1048576.
        const size_t number = static_cast<size_t>(request.path.back() - '0');
        EXPECT_TRUE(request.body == content.substr((number - 1) * 1048576, 1048576)) << number;
    }
}
