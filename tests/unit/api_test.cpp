// The service's API client: the requests it sends, and how it reads answers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/raw_server.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "tarvik/api/api.hpp"
#include "tarvik/api/unwrap.hpp"
#include "tarvik/shared/errors.hpp"

using tarvik::api::_unwrap;
using tarvik::api::Json;
using tarvik::api::ZentrelApi;
using testing_support::api_path;
using testing_support::TEST_API_KEY;
using testing_support::TestServer;

namespace {

// `text` compressed as a gzip stream, or as a zlib stream (what HTTP calls
// deflate).
std::string compressed(const std::string& text, bool gzip) {
    // The zeroed struct matters: zlib takes null allocator fields as a request for its default
    // ones.
    z_stream stream{};
    // Window bits of 15 give a zlib stream; adding 16, hence 31, gives the gzip wrapper.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream. Its upper bound lets one deflate call with
    // Z_FINISH take all the input, which is why Z_STREAM_END is expected below.
    std::string out(deflateBound(&stream, text.size()), '\0');
    // zlib may declare its input pointer as non-const, though it only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from the upper bound to the bytes really written, or trailing zeros would be
    // sent as part of the body.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Also answers the detail and file listing requests of the fixture, since its GET pattern covers
// everything below /models.
constexpr const char* OK_ENVELOPE = R"({"code":0,"message":"ok","data":[]})";

// A server that answers the client's JSON calls with success, plus the trace lines of the clients
// made for it. Tests here look mainly at the requests the server recorded, not at the answers.
class ApiClient : public ::testing::Test {
protected:
    // The patterns end in ".*" so that they also match names, versions and sub-paths; a test can
    // thus compare the exact target itself, and a wrong one shows up there.
    void SetUp() override {
        server.on_json("GET", api_path(R"(/models.*)"), OK_ENVELOPE);
        server.on_json("POST", api_path(R"(/upload-sessions.*)"), R"({"code":0,"data":{"done":true}})");
        server.on_json("DELETE", api_path(R"(/models.*)"), R"({"code":0,"data":null})");
    }

    // The suffix goes onto the base URL unchanged, to try odd forms of it. The sink writes into
    // the fixture, so the client must not outlive it. The sink is set with or without debug, which
    // lets a test see that no line comes.
    std::unique_ptr<ZentrelApi> make(bool debug = false, const std::string& suffix = "") {
        auto api = std::make_unique<ZentrelApi>(server.base_url() + suffix, TEST_API_KEY, std::nullopt, debug);
        api->set_trace_sink([this](const std::string& line) { trace.push_back(line); });
        return api;
    }

    TestServer server;
    std::vector<std::string> trace;
};

}  // namespace

// Empty filters are left out when listing, but delete_path sends an empty path as "path=", so that
// the service sees it was given. The order differs as well: listing files puts the version before
// the path, deleting puts it after.
TEST_F(ApiClient, QueryMembersInOrderAndPercentEncoded) {
    auto api = make();
    const struct {
        std::function<void()> call;
        std::string target;
    } cases[] = {
        {[&] { api->list_models(); }, api_path("/models")},
        {[&] { api->list_models(""); }, api_path("/models")},
        {[&] { api->list_models("qwen asr&x=1"); }, api_path("/models?modelName=qwen%20asr%26x%3D1")},
        {[&] { api->list_models("模型"); }, api_path("/models?modelName=%E6%A8%A1%E5%9E%8B")},
        {[&] { api->list_files("m"); }, api_path("/models/m/files")},
        {[&] { api->list_files("m", "v1", "a/b c.json"); },
         api_path("/models/m/files?modelVersion=v1&path=a%2Fb%20c.json")},
        {[&] { api->list_files("m", "", "p"); }, api_path("/models/m/files?path=p")},
        {[&] { api->model_detail("m", "v2"); }, api_path("/models/m?modelVersion=v2")},
        {[&] { api->delete_path("m", ""); }, api_path("/models/m/files?path=")},
        {[&] { api->delete_path("m", "weights/", "v1"); },
         api_path("/models/m/files?path=weights%2F&modelVersion=v1")},
        {[&] { api->delete_model("m"); }, api_path("/models/m")},
    };
    for (const auto& c : cases) {
        // Forgets the earlier rounds, so the single recorded request belongs to this case.
        server.clear_requests();
        c.call();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.target;
        EXPECT_EQ(requests[0].target, c.target);
    }
}

// A name fills exactly one path segment, so "a/b" becomes "a%2Fb" and "a?x=1" cannot open a query.
// Names made of dots are encoded too, because a bare ".." in a path means one level up.
TEST_F(ApiClient, IdentifiersCannotChangeThePathOrQuery) {
    auto api = make();
    const struct {
        const char* name;
        std::string target;
    } cases[] = {
        {"a/b", api_path("/models/a%2Fb")},
        {"a?x=1", api_path("/models/a%3Fx%3D1")},
        {"a#b", api_path("/models/a%23b")},
        {"100%", api_path("/models/100%25")},
        {"..", api_path("/models/%2E%2E")},
        {".", api_path("/models/%2E")},
        {"qwen asr", api_path("/models/qwen%20asr")},
        {"模型", api_path("/models/%E6%A8%A1%E5%9E%8B")},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        api->model_detail(c.name);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].target, c.target);
    }
}

// Covers GET, POST and DELETE. All values of the header are compared, so a header sent twice would
// fail as well as a missing one.
TEST_F(ApiClient, EveryRequestCarriesOneApiKeyHeader) {
    auto api = make();
    api->list_models();
    api->create_upload_session(Json{{"modelName", "m"}});
    api->delete_model("m");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header_values("apikey"), std::vector<std::string>{TEST_API_KEY}) << request.target;
    }
}

TEST_F(ApiClient, JsonBodiesAndTheEmptyCompletionObject) {
    auto api = make();
    Json payload = Json::parse(R"({"modelName":"模型","chunkSize":1048576,"files":[]})");
    const Json before = payload;
    // The caller gets the value of "data" alone, without the code around it.
    EXPECT_EQ(api->create_upload_session(payload), Json::parse(R"({"done":true})"));
    EXPECT_EQ(payload, before);
    api->complete_upload_session("s-1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"modelName":"模型","chunkSize":1048576,"files":[]})");
    EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[1].target, api_path("/upload-sessions/s-1/complete"));
    // Completing has nothing to say but still sends an empty object, not an empty body.
    EXPECT_EQ(requests[1].body, "{}");
}

// Without the trimming, the slashes would stand in front of the path in the request target.
// server() reports the trimmed form too.
TEST_F(ApiClient, TrailingSlashesOfTheBaseUrlAreDropped) {
    auto api = make(false, "///");
    api->list_models();
    EXPECT_EQ(api->server(), server.base_url());
    EXPECT_EQ(server.requests().at(0).target, api_path("/models"));
}

// The path is shown readable, "a b" and not "a%20b", though it is encoded when sent. The query is
// left out altogether.
TEST_F(ApiClient, TraceLinesOnePerRequestWithoutQuery) {
    auto api = make(true);
    api->list_models("qwen");
    api->model_detail("a b", "v1");
    api->delete_model("m");
    EXPECT_EQ(trace, (std::vector<std::string>{
                         "[debug] GET " + server.base_url() + api_path("/models"),
                         "[debug] GET " + server.base_url() + api_path("/models/a b"),
                         "[debug] DELETE " + server.base_url() + api_path("/models/m"),
                     }));
}

TEST_F(ApiClient, NoTraceWithoutTheFlag) {
    auto api = make(false);
    api->list_models();
    EXPECT_TRUE(trace.empty());
}

// The first server is destroyed at the end of the block, so its port refuses connections. The line
// must be written before connecting, or a failed request would leave no trace.
TEST_F(ApiClient, TraceIsWrittenEvenWhenTheConnectionIsRefused) {
    int port;
    {
        TestServer closed;  // grab a free port, then let it go
        port = closed.port();
    }
    ZentrelApi api("http://127.0.0.1:" + std::to_string(port), TEST_API_KEY, std::nullopt, true);
    std::vector<std::string> lines;
    api.set_trace_sink([&](const std::string& line) { lines.push_back(line); });
    EXPECT_THROW(api.list_models(), tarvik::TransportError);
    EXPECT_EQ(lines, std::vector<std::string>{"[debug] GET http://127.0.0.1:" + std::to_string(port) +
                                              api_path("/models")});
}

TEST_F(ApiClient, ConnectionIsKeptAliveAcrossRequests) {
    auto api = make();
    for (int i = 0; i < 5; ++i) api->list_models();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The remote port is the client's end of the connection; the same port on all five requests
    // means that one connection carried them.
    for (const auto& request : requests) EXPECT_EQ(request.remote_port, requests[0].remote_port);
    EXPECT_EQ(api->client().connections_opened(), 1);
}

// The 302 has a body that would pass as success, so only the status can make it fail. The single
// recorded request shows that the Location was not asked for.
TEST_F(ApiClient, RedirectsAreNotFollowed) {
    TestServer moving;
    moving.on("GET", api_path("/models/moved"), [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", api_path("/models/elsewhere"));
        res.set_content(R"({"code":0,"data":[]})", "application/json");
    });
    ZentrelApi api(moving.base_url(), TEST_API_KEY);
    try {
        api.model_detail("moved");
        ADD_FAILURE();
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 302);
    }
    EXPECT_EQ(moving.requests().size(), 1u);
}

TEST_F(ApiClient, GzipAnswersAreDecoded) {
    auto api = make();
    api->list_models();
    const auto encodings = server.requests().at(0).header_values("Accept-Encoding");
    // One header that offers both encodings, rather than one header for each.
    ASSERT_EQ(encodings.size(), 1u);
    EXPECT_NE(encodings[0].find("gzip"), std::string::npos);
    EXPECT_NE(encodings[0].find("deflate"), std::string::npos);

    // And what comes back compressed is read as the text it stands for.
    for (const bool gzip : {true, false}) {
        // The raw server sends these bytes as they are, with a length that counts the compressed
        // size, so decoding is left to the client.
        const std::string body = compressed(R"({"code":0,"message":"ok","data":[{"modelName":"zipped"}]})", gzip);
        testing_support::RawServer raw(0, [&](const testing_support::RawRequest&) {
            return testing_support::RawReply{{testing_support::raw_answer(
                "200 OK", {std::string("Content-Encoding: ") + (gzip ? "gzip" : "deflate")}, body, body.size())}};
        });
        ZentrelApi zipped(raw.base_url(), TEST_API_KEY);
        EXPECT_EQ(zipped.list_models(), Json::parse(R"([{"modelName":"zipped"}])")) << (gzip ? "gzip" : "deflate");
    }
}

// The client object can still be asked for its state after close(). A later call fails as a
// transport error instead of opening a new connection.
TEST_F(ApiClient, CloseReleasesTheClientAndIsIdempotent) {
    auto api = make();
    api->list_models();
    api->close();
    api->close();
    EXPECT_TRUE(api->client().closed());
    EXPECT_THROW(api->list_models(), tarvik::TransportError);
}

namespace {

// Builds a response by hand, so the unwrapping can be tested without a server. The URL is set
// because failure messages quote it.
tarvik::http::Response answer(long status, std::string body) {
    tarvik::http::Response response;
    response.status = status;
    response.reason = "Reason";
    response.url = "http://host" + api_path("/models");
    response.body = std::move(body);
    return response;
}

}  // namespace

// The body is a valid success, so only the status can cause the failure. Both neighbours of the
// accepted range, 199 and 300, are in the list.
TEST(Unwrap, StatusOutside2xxFailsBeforeTheBodyIsRead) {
    for (long status : {100L, 199L, 204L - 4, 300L, 302L, 304L, 400L, 404L, 500L, 503L}) {
        // 204 - 4 is 200, which is a success status and is passed over here.
        if (status >= 200 && status <= 299) continue;
        try {
            _unwrap(answer(status, R"({"code":0,"data":1})"));
            ADD_FAILURE() << status;
        } catch (const tarvik::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("http://host" + api_path("/models")), std::string::npos);
        }
    }
}

// "[1,2]", "42" and "null" are valid JSON but not objects, and they fail the same way as broken
// text. A 204 gets no exception: it needs an object as well.
TEST(Unwrap, BodiesThatAreNotAJsonObjectFail) {
    for (const char* body : {"", "<html>oops</html>", "{", "[1,2]", "42", "\"text\"", "null"}) {
        for (long status : {200L, 204L}) {
            EXPECT_THROW(_unwrap(answer(status, body)), tarvik::JsonDecodeError) << body;
        }
    }
}

// The code is compared by numeric value, so 0.0 and -0.0 pass. Missing data and a null both come
// back as null, so a caller cannot tell them apart.
TEST(Unwrap, OnlyTheNumberZeroIsSuccess) {
    const struct {
        const char* body;
        Json data;
    } successes[] = {
        {R"({"code":0,"data":{"a":1}})", Json{{"a", 1}}},
        {R"({"code":0.0,"data":[1]})", Json::array({1})},
        {R"({"code":-0.0,"data":"x"})", "x"},
        {R"({"code":0})", Json()},
        {R"({"code":0,"data":null})", Json()},
    };
    for (const auto& c : successes) EXPECT_EQ(_unwrap(answer(200, c.body)), c.data) << c.body;
}

// The message wins, then the data, then the fixed text. An empty string, null, false, 0, [] and {}
// each count as saying nothing and pass the turn on. A code that is missing, null, false or the
// text "0" is a refusal too. Values that are not text are shown as compact JSON, so 42 becomes
// "42".
TEST(Unwrap, RefusalsCarryMessageThenDataThenAFixedText) {
    const struct {
        const char* body;
        const char* text;
    } refusals[] = {
        {R"({"code":1,"message":"模型不存在"})", "模型不存在"},
        {R"({"code":1,"message":"","data":"数据说明"})", "数据说明"},
        {R"({"code":1,"message":null,"data":"d"})", "d"},
        {R"({"code":1})", "请求失败"},
        {R"({"code":1,"message":"","data":""})", "请求失败"},
        {R"({"code":1,"message":false,"data":0})", "请求失败"},
        {R"({"code":1,"message":[],"data":{}})", "请求失败"},
        {R"({"message":"no code"})", "no code"},
        {R"({"code":null,"message":"null code"})", "null code"},
        {R"({"code":"0","message":"text zero"})", "text zero"},
        {R"({"code":false,"message":"false code"})", "false code"},
        {R"({"code":2,"message":"m","data":"d"})", "m"},
        {R"({"code":1,"message":42})", "42"},
        {R"({"code":1,"data":{"reason":"x"}})", R"({"reason":"x"})"},
        // Integers beyond 64 bits are given, in the digits sent.
        {R"({"code":1,"message":"","data":18446744073709551616})", "18446744073709551616"},
        {R"({"code":1,"message":-9223372036854775809,"data":"d"})", "-9223372036854775809"},
        {R"({"code":1,"data":{"n":[99999999999999999999]}})", R"({"n":[99999999999999999999]})"},
        {R"({"code":18446744073709551616,"message":"a huge code"})", "a huge code"},
    };
    for (const auto& c : refusals) {
        try {
            _unwrap(answer(200, c.body));
            ADD_FAILURE() << c.body;
        } catch (const tarvik::ZentrelApiError& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.body;
        }
    }
}

namespace {

using tarvik::api::AnswerReader;

// Keeps, inside objects of `files` arrays, only "keep"; drops "secret" anywhere.
bool test_filter(std::span<const std::string_view> parents, std::string_view key) {
    // Tested first, so "secret" is refused inside "files" elements as well.
    if (key == "secret") return false;
    const size_t n = parents.size();
    // The path runs from the outside in, with "[]" for an array level. Ending in "files", "[]"
    // therefore means that the key belongs to an object standing directly in a "files" array;
    // objects nested deeper are not limited to "keep".
    if (n >= 2 && parents[n - 1] == "[]" && parents[n - 2] == "files") return key == "keep";
    return true;
}

}  // namespace

// "text" stays because an array element has no key to ask the filter about. "other" is dropped
// inside "files" but kept in "tail", which shows that the path is followed correctly after the
// dropped containers.
TEST(UnwrapReader, DropsWhatTheFilterRefusesAtEveryDepth) {
    // A dropped member with nested containers must not disturb the path of
    // the members after it.
    const std::string body = R"({"code":0,"message":"ok","data":{
        "secret":{"files":[{"keep":0}],"deep":[[{"x":1}]]},
        "files":[{"keep":1,"other":{"files":[1]}},{"other":2,"keep":2},"text"],
        "nested":{"files":[{"keep":3,"drop":3}],"secret":4},
        "tail":{"keep":5,"other":5}}})";
    const Json data = _unwrap(answer(200, body), AnswerReader{test_filter, {}});
    EXPECT_EQ(data, Json::parse(R"({
        "files":[{"keep":1},{"keep":2},"text"],
        "nested":{"files":[{"keep":3}]},
        "tail":{"keep":5,"other":5}})"));
}

// The five elements arrive whole, including the null and the empty object, and an empty array is
// returned in place of "data". Only the array that is "data" itself is split up; the arrays inside
// its elements are not.
TEST(UnwrapReader, EachElementOfDataArrayIsHandedOnInOrderAndNotKept) {
    std::vector<Json> seen;
    const AnswerReader reader{{}, [&seen](Json&& element) { seen.push_back(std::move(element)); }};
    const Json data =
        _unwrap(answer(200, R"({"code":0,"data":[{"a":{"b":[1]}},[2,3],"four",null,{}],"message":"ok"})"), reader);
    EXPECT_EQ(data, Json::array());
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], Json::parse(R"({"a":{"b":[1]}})"));
    EXPECT_EQ(seen[1], Json::parse("[2,3]"));
    EXPECT_EQ(seen[2], "four");
    EXPECT_TRUE(seen[3].is_null());
    EXPECT_EQ(seen[4], Json::object());
    // Data that is not an array comes back whole; a refusal is still a refusal.
    seen.clear();
    // The inner array [1] is not handed on, since "data" is an object here.
    EXPECT_EQ(_unwrap(answer(200, R"({"code":0,"data":{"k":[1]}})"), reader), Json::parse(R"({"k":[1]})"));
    EXPECT_TRUE(seen.empty());
    EXPECT_THROW(_unwrap(answer(200, R"({"code":1,"message":"no","data":[1,2]})"), reader), tarvik::ZentrelApiError);
}

TEST(UnwrapReader, TakenOverArraysAreHandedOnWhereverTheyStandAndReplaced) {
    // Every array member named "files" is taken over, except inside a dropped
    // member ("secret") and inside an array already taken over.
    std::vector<std::pair<size_t, Json>> seen;
    size_t taken = 0;
    AnswerReader reader;
    reader.keep = test_filter;
    reader.take_array = [&](std::span<const std::string_view> parents, std::string_view key) {
        tarvik::api::ArrayTakeover takeover;
        // A takeover with no functions set declines the array, which is then built as usual.
        if (key != "files") return takeover;
        // Numbers the arrays in the order they are met. "files":{"files":[5]} uses only one
        // number, because the outer member is an object and is not offered.
        const size_t index = taken++;
        // The filter is asked before the takeover, so an array inside "secret" must not get here.
        EXPECT_TRUE(parents.empty() || parents.back() != "secret");
        takeover.element = [&seen, index](Json&& element) { seen.emplace_back(index, std::move(element)); };
        // Called for its value, which stands in the result where the array was.
        takeover.finish = [index] { return Json(fmt::format("tree {}", index)); };
        return takeover;
    };
    const std::string body = R"({"code":0,"message":"ok","data":{
        "secret":{"files":[{"keep":0}]},
        "files":[{"keep":1,"files":[9]},[2,{"files":[8]}],"three"],
        "list":[{"files":[{"keep":4,"secret":{"files":[7]}}]},{"files":{"files":[5]}}],
        "tail":{"keep":6}}})";
    const Json data = _unwrap(answer(200, body), reader);
    // The top "files" array is number 0, the one in the first list element 1, and the one nested
    // in an object 2. All three are replaced by their text.
    EXPECT_EQ(data, Json::parse(R"({
        "files":"tree 0",
        "list":[{"files":"tree 1"},{"files":{"files":"tree 2"}}],
        "tail":{"keep":6}})"));
    // In the first element the filter drops "files":[9], since only "keep" may stay there. [8]
    // survives: its object sits in an array within the array, where that rule does not apply, and
    // it is not taken over a second time.
    const std::vector<std::pair<size_t, Json>> expected = {
        {0, Json::parse(R"({"keep":1})")}, {0, Json::parse(R"([2,{"files":[8]}])")}, {0, "three"},
        {1, Json::parse(R"({"keep":4})")}, {2, 5}};
    EXPECT_EQ(seen, expected);
}

TEST(UnwrapReader, RefusalsExplainWithTheAnswerAsSent) {
    // A reader may drop or take over all of `data`; the refusal still shows
    // what the service sent.
    AnswerReader reader;
    // The harshest reader: every member is refused and every element is thrown away, so the text
    // of the failure cannot come from what the reader kept.
    reader.keep = [](std::span<const std::string_view>, std::string_view) { return false; };
    reader.each_element = [](Json&&) {};
    try {
        _unwrap(answer(200, R"({"code":3,"message":"","data":[{"why":"quota"}]})"), reader);
        FAIL() << "a refusal was taken for success";
    } catch (const tarvik::ZentrelApiError& e) {
        // The message is empty, so the data explains the refusal, unfiltered and in compact form.
        EXPECT_STREQ(e.what(), R"([{"why":"quota"}])");
    }
    // Read as without a reader: integers beyond 64 bits keep their digits.
    for (const AnswerReader& any : {reader, AnswerReader{}}) {
        try {
            // The number is 2 to the power 64, one more than an unsigned 64-bit integer holds.
            // Read as a double, it would lose its exact digits.
            _unwrap(answer(200, R"({"code":3,"data":[18446744073709551616]})"), any);
            FAIL() << "a refusal was taken for success";
        } catch (const tarvik::ZentrelApiError& e) {
            EXPECT_STREQ(e.what(), "[18446744073709551616]");
        }
    }
}

namespace {

using testing_support::raw_answer;
using testing_support::raw_json_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;

// Without a pause asked for, the retries follow at once and their notices say "in 0 s".
RawReply busy_reply() { return RawReply{{raw_answer("503 Service Unavailable", {"Retry-After: 0"}, "", 0)}}; }

// Every operation that moves JSON, whether it only reads, and what its
// failures and retry lines say it was for (names as given, not encoded).
struct Operation {
    // Names the failing operation in the test output.
    const char* name;
    // Takes the client as an argument, because each round runs the operation on a new client and
    // server.
    std::function<Json(ZentrelApi&)> call;
    const char* method;
    // Encoded as sent but without the query, which is the form that notices and failure messages
    // show.
    std::string path;
    // Decides what a test expects: a read may be sent twice, while a change might then be applied
    // twice.
    bool reads;
    std::string purpose;
};

// An operation with optional arguments appears with and without them, as each argument adds to the
// purpose text. A new client call that moves JSON belongs here, so that the retry tests cover it.
std::vector<Operation> json_operations() {
    return {
        {"list_models", [](ZentrelApi& api) { return api.list_models(); }, "GET", api_path("/models"), true,
         "the models"},
        {"list_models named", [](ZentrelApi& api) { return api.list_models("模 型"); }, "GET", api_path("/models"),
         true, "the models named like '模 型'"},
        {"model_detail", [](ZentrelApi& api) { return api.model_detail("m"); }, "GET", api_path("/models/m"), true,
         "model 'm'"},
        {"model_detail of a version", [](ZentrelApi& api) { return api.model_detail("模", "v1"); }, "GET",
         api_path("/models/%E6%A8%A1"), true, "model '模' version 'v1'"},
        {"list_files", [](ZentrelApi& api) { return api.list_files("m"); }, "GET", api_path("/models/m/files"), true,
         "the files of model 'm'"},
        {"list_files under a path", [](ZentrelApi& api) { return api.list_files("m", "v2", "/权重/a b"); }, "GET",
         api_path("/models/m/files"), true, "the files of model 'm' version 'v2' under '/权重/a b'"},
        {"create_upload_session", [](ZentrelApi& api) { return api.create_upload_session(Json::object()); }, "POST",
         api_path("/upload-sessions"), false, "an upload session"},
        {"create_upload_session of a model",
         [](ZentrelApi& api) { return api.create_upload_session(Json{{"modelName", "模"}}); }, "POST",
         api_path("/upload-sessions"), false, "an upload session of model '模'"},
        {"complete_upload_session", [](ZentrelApi& api) { return api.complete_upload_session("s"); }, "POST",
         api_path("/upload-sessions/s/complete"), false, "the completion of upload session 's'"},
        {"delete_path", [](ZentrelApi& api) { return api.delete_path("m", "/权重/a.bin"); }, "DELETE",
         api_path("/models/m/files"), false, "path '/权重/a.bin' of model 'm'"},
        {"delete_model", [](ZentrelApi& api) { return api.delete_model("m"); }, "DELETE", api_path("/models/m"), false,
         "model 'm'"},
    };
}

}  // namespace

// A busy answer reached the service: a read goes again, announced as the
// request; what opens, completes or deletes does not.
TEST(ApiRetries, OnlyWhatReadsGoesAgainAfterABusyAnswer) {
    for (const Operation& op : json_operations()) {
        SCOPED_TRACE(op.name);
        std::atomic<int> answered = 0;
        // Only the first request is told to wait; the second would succeed. A change that was
        // wrongly sent again would therefore pass as a success and be caught below. The counter is
        // atomic because the handler may run on another thread.
        RawServer server(0, [&](const RawRequest&) {
            return answered++ == 0 ? busy_reply() : RawReply{{raw_json_answer(R"({"ok":1})")}};
        });
        ZentrelApi api(server.base_url(), TEST_API_KEY);
        api.set_retries(2);
        std::vector<std::string> notices;
        api.set_retry_sink([&](const std::string& subject, const std::string& notice) {
            notices.push_back(subject + ": " + notice);
        });
        if (op.reads) {
            EXPECT_EQ(op.call(api), Json::parse(R"({"ok":1})"));
            EXPECT_EQ(server.requests().size(), 2u);
            // The subject is the method, the URL and the purpose in brackets; the notice then
            // counts the retry against the two allowed.
            EXPECT_EQ(notices, std::vector<std::string>{std::string(op.method) + " " + server.base_url() + op.path +
                                                        " (" + op.purpose + "): retry 1/2 in 0 s: HTTP 503"});
        } else {
            // Two retries are allowed here too, yet the first 503 is final. The message is
            // compared as a whole, so it must not count attempts either.
            try {
                op.call(api);
                ADD_FAILURE() << "no failure";
            } catch (const tarvik::HttpStatusError& e) {
                // The URL without its query: the purpose says it readably.
                EXPECT_EQ(std::string(e.what()), "HTTP 503 Service Unavailable for url: " + server.base_url() +
                                                     op.path + " (" + op.purpose + ")");
            }
            EXPECT_EQ(server.requests().size(), 1u);
            EXPECT_TRUE(notices.empty());
        }
        // A repeated read must go out with the same method as the first.
        for (const RawRequest& request : server.requests()) EXPECT_EQ(request.method, op.method);
    }
}

// Three sendings come from one first attempt and two retries. The failure keeps the status of the
// answer next to the count.
TEST(ApiRetries, TheLastFailureSaysHowManyAttemptsWereMade) {
    RawServer server(0, [](const RawRequest&) { return busy_reply(); });
    ZentrelApi api(server.base_url(), TEST_API_KEY, std::nullopt, true);
    std::vector<std::string> traces;
    api.set_trace_sink([&](const std::string& line) { traces.push_back(line); });
    api.set_retries(2);
    try {
        api.list_files("m", "v1");
        FAIL() << "no failure";
    } catch (const tarvik::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_NE(std::string(e.what()).find("(尝试 3 次 / after 3 attempts)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(traces.size(), 3u);  // one trace line per sending
}

// A kept-alive connection that closes without answering the next request:
// the client sends a read again on its own, and never what changes the
// service, which may have applied it; without retries that is final.
TEST(ApiRetries, TheClientItselfSendsOnlyReadsAgainOnADeadConnection) {
    for (const Operation& op : json_operations()) {
        SCOPED_TRACE(op.name);
        std::atomic<int> requests = 0;
        RawServer server(0, [&](const RawRequest&) {
            // The second request gets no bytes and a closed connection. The first has to be
            // answered normally, since the client can only reuse a connection that it has kept.
            if (requests++ == 1) return RawReply{{}, 0, true};
            return RawReply{{raw_json_answer(R"({"ok":1})")}};
        });
        ZentrelApi api(server.base_url(), TEST_API_KEY);
        api.list_models();  // the connection the next request reuses
        if (op.reads) {
            EXPECT_EQ(op.call(api), Json::parse(R"({"ok":1})"));
            // The warm-up, the request that got no answer and its repetition. The caller sees only
            // the success.
            EXPECT_EQ(server.requests().size(), 3u);
        } else {
            EXPECT_THROW(op.call(api), tarvik::TransportError);
            // The warm-up and the one attempt that was lost; nothing was sent after it.
            EXPECT_EQ(server.requests().size(), 2u);
        }
    }
}

// The listing is read as it arrives: an answer cut in its records and sent
// again is read anew (the records handed on before the cut are forgotten),
// and a refusal whose code comes first is explained by its data as sent.
TEST(ApiListing, ReadAsItArrivesAndStartedOverByAnotherAttempt) {
    const std::string records = R"([{"filePath":"/a","x":1},{"filePath":"/b"},{"filePath":"/c"}])";
    const std::string whole = R"({"code":0,"message":"ok","data":)" + records + "}";
    std::atomic<int> requests = 0;
    RawServer server(0, [&](const RawRequest&) {
        // The 60 characters sent are the 32 before the records, the bracket, the first record and
        // the beginning of the second. The announced length is that of the whole answer, so the
        // client can tell that it was cut.
        if (requests++ == 0) {
            // Declares the whole answer and closes after its second record.
            return RawReply{{raw_answer("200 OK", {"Content-Type: application/json"}, whole.substr(0, 60),
                                        whole.size())},
                            0, true};
        }
        return RawReply{{raw_answer("200 OK", {"Content-Type: application/json"}, whole, whole.size())}};
    });
    ZentrelApi api(server.base_url(), TEST_API_KEY);
    api.set_retries(1);
    std::vector<Json> seen;
    int restarts = 0;
    AnswerReader reader;
    // Removes "x" from the first record, which is why the records compared below hold the path
    // alone.
    reader.keep = [](std::span<const std::string_view>, std::string_view key) { return key == "filePath"; };
    reader.each_element = [&seen](Json&& record) { seen.push_back(std::move(record)); };
    // Has to undo what each_element gathered. Without the clear, a record handed on before the cut
    // would be in the list twice, and the size would be 4 instead of 3.
    reader.restart = [&] {
        ++restarts;
        seen.clear();
    };
    EXPECT_EQ(api.list_files("m", std::nullopt, std::nullopt, reader), Json::array());
    EXPECT_EQ(requests.load(), 2);
    // Two attempts give two calls: restart runs ahead of the first attempt as well, so it must
    // cope with having nothing to undo.
    EXPECT_EQ(restarts, 2);
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0], Json::parse(R"({"filePath":"/a"})"));
    EXPECT_EQ(seen[2], Json::parse(R"({"filePath":"/c"})"));
}

// The second answer is 36 bytes long and ends after a comma, so its failure is placed at byte 37,
// just past the end. The third opens 2000 arrays against a limit of 1000. The fourth holds a
// number too large for a double, whose limit is about 1.8e308.
TEST(ApiListing, FailuresOfAListingReadAsItArrives) {
    struct Case {
        std::string answer;
        std::string what;  // a part of the failure's message
    };
    const std::vector<Case> cases = {
        {R"({"code":7,"message":"","data":[{"why":"quota"}]})", R"([{"why":"quota"}])"},
        {R"({"code":0,"data":[{"filePath":"/a"},)", "is not valid JSON (at byte 37)"},
        {"{\"code\":0,\"data\":" + std::string(2000, '['), "nests deeper than 1000 levels"},
        {R"({"code":0,"data":[{"fileSize":1e999}]})", "is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        RawServer server(0, [&](const RawRequest&) {
            // The announced length is the true one, so the failure comes from the content and not
            // from a cut connection.
            return RawReply{{raw_answer("200 OK", {"Content-Type: application/json"}, c.answer, c.answer.size())}};
        });
        ZentrelApi api(server.base_url(), TEST_API_KEY);
        AnswerReader reader;
        // Refuses every member, yet the oversized number must still fail: dropped values are
        // parsed all the same.
        reader.keep = [](std::span<const std::string_view>, std::string_view) { return false; };
        reader.each_element = [](Json&&) {};
        try {
            api.list_files("m", std::nullopt, std::nullopt, reader);
            ADD_FAILURE() << "read";
        } catch (const tarvik::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
    }
}
