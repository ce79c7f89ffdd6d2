/*
 * Pins how `_unwrap` turns an HTTP response into the `data` of its JSON envelope or into an
 * exception. The checks run in order: a status outside 200..299 gives HttpStatusError, a body that
 * is no JSON object gives JsonDecodeError, and a `code` other than the number zero gives
 * ZentrelApiError. The later tests pass an AnswerReader, whose hooks filter members, take the
 * elements of a `data` array one at a time, or replace named arrays while the body is read.
 * Responses are built in memory, so no server takes part.
 */
#include <gtest/gtest.h>

#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarvik/api.hpp"
#include "tarvik/errors.hpp"

using tarvik::api::_unwrap;
using tarvik::api::Json;

namespace {

// The first test searches the exception text for this same URL literal, so the two must change
// together.
tarvik::http::Response answer(long status, std::string body) {
    tarvik::http::Response response;
    response.status = status;
    response.reason = "Reason";
    response.url = "http://host/znt/api/model/cli/models";
    response.body = std::move(body);
    return response;
}

}  // namespace

TEST(Unwrap, StatusOutside2xxFailsBeforeTheBodyIsRead) {
    for (long status : {100L, 199L, 204L - 4, 300L, 302L, 304L, 400L, 404L, 500L, 503L}) {
        // 204L - 4 is 200, the one entry skipped here; the other nine must throw.
        if (status >= 200 && status <= 299) continue;
        try {
            // The body is a complete success answer, so nothing but the status can cause the
            // failure.
            _unwrap(answer(status, R"({"code":0,"data":1})"));
            ADD_FAILURE() << status;
        } catch (const tarvik::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("http://host/znt/api/model/cli/models"), std::string::npos);
        }
    }
}

TEST(Unwrap, BodiesThatAreNotAJsonObjectFail) {
    for (const char* body : {"", "<html>oops</html>", "{", "[1,2]", "42", "\"text\"", "null"}) {
        // 204 is a success status that normally comes without a body, yet it is not excused: an
        // object is still required.
        for (long status : {200L, 204L}) {
            EXPECT_THROW(_unwrap(answer(status, body)), tarvik::JsonDecodeError) << body;
        }
    }
}

TEST(Unwrap, OnlyTheNumberZeroIsSuccess) {
    // Zero is compared as a number, so 0.0 and -0.0 pass as well. A missing `data` and an explicit
    // null both come back as a null Json, so a caller cannot tell them apart.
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

TEST(Unwrap, RefusalsCarryMessageThenDataThenAFixedText) {
    // The text is the first of `message` and `data` that says something; empty strings, null,
    // false, 0, [] and {} count as saying nothing. With message false and data 0 both are passed
    // over and the fixed text remains. A value that is no string is shown as JSON, so 42 becomes
    // "42". The code rows show that an absent, null, false or "0" code is a refusal too.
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
    if (key == "secret") return false;
    const size_t n = parents.size();
    // An element of an array adds "[]" to the path, so a member of an object in `files` has
    // parents ending in "files", "[]". The size test must come first: with fewer than two parents,
    // n - 2 would wrap round and index out of range.
    if (n >= 2 && parents[n - 1] == "[]" && parents[n - 2] == "files") return key == "keep";
    return true;
}

}  // namespace

TEST(UnwrapReader, DropsWhatTheFilterRefusesAtEveryDepth) {
    // A dropped member with nested containers must not disturb the path of
    // the members after it.
    const std::string body = R"({"code":0,"message":"ok","data":{
        "secret":{"files":[{"keep":0}],"deep":[[{"x":1}]]},
        "files":[{"keep":1,"other":{"files":[1]}},{"other":2,"keep":2},"text"],
        "nested":{"files":[{"keep":3,"drop":3}],"secret":4},
        "tail":{"keep":5,"other":5}}})";
    // "text" survives because the filter judges object members, not array elements. `other` is
    // dropped inside `files` but kept in `tail`, whose path does not end in "files", "[]".
    const Json data = _unwrap(answer(200, body), AnswerReader{test_filter, {}});
    EXPECT_EQ(data, Json::parse(R"({
        "files":[{"keep":1},{"keep":2},"text"],
        "nested":{"files":[{"keep":3}]},
        "tail":{"keep":5,"other":5}})"));
}

TEST(UnwrapReader, EachElementOfDataArrayIsHandedOnInOrderAndNotKept) {
    std::vector<Json> seen;
    // The first field, the filter, is left empty here, so nothing is dropped. The callback gets an
    // rvalue and may move the element out.
    const AnswerReader reader{{}, [&seen](Json&& element) { seen.push_back(std::move(element)); }};
    const Json data =
        _unwrap(answer(200, R"({"code":0,"data":[{"a":{"b":[1]}},[2,3],"four",null,{}],"message":"ok"})"), reader);
    // The array stays in the result, emptied, rather than turning into null.
    EXPECT_EQ(data, Json::array());
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], Json::parse(R"({"a":{"b":[1]}})"));
    EXPECT_EQ(seen[1], Json::parse("[2,3]"));
    EXPECT_EQ(seen[2], "four");
    EXPECT_TRUE(seen[3].is_null());
    EXPECT_EQ(seen[4], Json::object());
    // Data that is not an array comes back whole; a refusal is still a refusal.
    seen.clear();
    EXPECT_EQ(_unwrap(answer(200, R"({"code":0,"data":{"k":[1]}})"), reader), Json::parse(R"({"k":[1]})"));
    EXPECT_TRUE(seen.empty());
    EXPECT_THROW(_unwrap(answer(200, R"({"code":1,"message":"no","data":[1,2]})"), reader), tarvik::ZentrelApiError);
}

TEST(UnwrapReader, TakenOverArraysAreHandedOnWhereverTheyStandAndReplaced) {
    // Every array member named "files" is taken over, except inside a dropped
    // member ("secret") and inside an array already taken over.
    std::vector<std::pair<size_t, Json>> seen;
    // Numbers the arrays in the order they are offered. The callbacks copy the number, so each
    // stays tied to its own array after `taken` has moved on.
    size_t taken = 0;
    AnswerReader reader;
    reader.keep = test_filter;
    reader.take_array = [&](std::span<const std::string_view> parents, std::string_view key) {
        tarvik::api::ArrayTakeover takeover;
        // A takeover with neither callback set declines the array, which is then read as usual;
        // `list` comes through this way.
        if (key != "files") return takeover;
        const size_t index = taken++;
        // The array inside `secret` must not be offered at all: the filter has to act before the
        // takeover.
        EXPECT_TRUE(parents.empty() || parents.back() != "secret");
        takeover.element = [&seen, index](Json&& element) { seen.emplace_back(index, std::move(element)); };
        // What `finish` returns stands in the result where the array stood, here "tree 0" for the
        // first one.
        takeover.finish = [index] { return Json(fmt::format("tree {}", index)); };
        return takeover;
    };
    const std::string body = R"({"code":0,"message":"ok","data":{
        "secret":{"files":[{"keep":0}]},
        "files":[{"keep":1,"files":[9]},[2,{"files":[8]}],"three"],
        "list":[{"files":[{"keep":4,"secret":{"files":[7]}}]},{"files":{"files":[5]}}],
        "tail":{"keep":6}}})";
    const Json data = _unwrap(answer(200, body), reader);
    EXPECT_EQ(data, Json::parse(R"({
        "files":"tree 0",
        "list":[{"files":"tree 1"},{"files":{"files":"tree 2"}}],
        "tail":{"keep":6}})"));
    // In the first element `files` is gone because the filter keeps nothing but `keep` there. The
    // `files` in the second element sits in an inner array, its path ends in "[]", "[]", so the
    // filter lets it pass, and it stays an ordinary array since its outer array is already taken.
    // The last entry comes from an object named `files`: the object is not taken over, the array
    // within it is.
    const std::vector<std::pair<size_t, Json>> expected = {
        {0, Json::parse(R"({"keep":1})")}, {0, Json::parse(R"([2,{"files":[8]}])")}, {0, "three"},
        {1, Json::parse(R"({"keep":4})")}, {2, 5}};
    EXPECT_EQ(seen, expected);
}

TEST(UnwrapReader, RefusalsExplainWithTheAnswerAsSent) {
    // A reader may drop or take over all of `data`; the refusal still shows
    // what the service sent.
    AnswerReader reader;
    reader.keep = [](std::span<const std::string_view>, std::string_view) { return false; };
    reader.each_element = [](Json&&) {};
    try {
        _unwrap(answer(200, R"({"code":3,"message":"","data":[{"why":"quota"}]})"), reader);
        FAIL() << "a refusal was taken for success";
    } catch (const tarvik::ZentrelApiError& e) {
        // The empty message sends the choice on to `data`, which must appear whole although the
        // filter refuses every key and the element callback discards what it gets.
        EXPECT_STREQ(e.what(), R"([{"why":"quota"}])");
    }
}
