// The one reader of JSON text: the value nlohmann's parser would build
// (members in order, a repeated member's last value in its first place),
// integers beyond 64 bits kept as digits, hostile texts refused, and the
// same reading piece by piece as the text arrives.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/api/json_reader.hpp"
#include "tarvik/api/json_values.hpp"

using tarvik::api::AnswerReader;
using tarvik::api::Json;
using tarvik::api::JsonFeed;
using tarvik::api::JsonReadFailure;
using tarvik::api::read_envelope;
using tarvik::api::read_json;

namespace {

std::string many_members(int count, const std::string& repeated_last) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + repeated_last + "}";
}

JsonReadFailure failure_of(std::string_view text) {
    JsonReadFailure failure;
    const Json value = read_json(text, &failure);
    EXPECT_TRUE(value.is_discarded()) << text;
    return failure;
}

// The text given to a JsonFeed in pieces of `size` bytes.
Json fed(std::string_view text, size_t size, const AnswerReader& reader) {
    JsonFeed feed(reader);
    for (size_t at = 0; at < text.size(); at += size) feed.feed(text.data() + at, std::min(size, text.size() - at));
    return feed.finish();
}

}  // namespace

TEST(JsonReader, BuildsWhatTheParserWouldAtAnySize) {
    const std::vector<std::string> texts = {
        R"({"b":1,"a":[1,2.5,-3,"x",null,true,{}],"c":{"d":[]}})",
        R"([1,[2,[3]],{"k":"v"}])",
        R"("just text")",
        "12",
        // A member given twice: the last value in the first one's place,
        // in a small object and in one large enough to be indexed.
        R"({"a":1,"b":2,"a":3})",
        many_members(40, R"("m3":"again","m39":[1])"),
        many_members(5, R"("m0":{"x":1})"),
        R"({"f":-0.0,"g":1.5e-7,"h":18446744073709551615,"i":-9223372036854775808})",
    };
    for (const std::string& text : texts) {
        const Json expected = Json::parse(text);
        EXPECT_EQ(read_json(text).dump(), expected.dump()) << text;
        EXPECT_EQ(fed(text, 3, {}).dump(), expected.dump()) << text;
    }
}

TEST(JsonReader, IntegersBeyond64BitsKeepTheirDigits) {
    const Json value = read_json(R"({"big":123456789012345678901234567890,"neg":-99999999999999999999,"f":1e30})");
    EXPECT_EQ(tarvik::json_values::big_integer(value["big"]), "123456789012345678901234567890");
    EXPECT_EQ(tarvik::json_values::big_integer(value["neg"]), "-99999999999999999999");
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_EQ(tarvik::json_values::text_of(value), R"({"big":123456789012345678901234567890,"neg":-99999999999999999999,"f":1e+30})");
}

TEST(JsonReader, HostileTextsAreRefusedWithWhereTheyStopped) {
    struct Case {
        std::string text;
        JsonReadFailure::Kind kind;
        size_t byte;  // 0: not checked
    };
    const std::vector<Case> cases = {
        {std::string(1001, '[') + std::string(1001, ']'), JsonReadFailure::Kind::TooDeep, 0},
        {[] {
             std::string text;
             for (int i = 0; i < 100000; ++i) text += "{\"a\":";
             return text;
         }(),
         JsonReadFailure::Kind::TooDeep, 0},
        {R"({"e":1e400})", JsonReadFailure::Kind::NumberOutOfRange, 0},
        {"{\"a\":" + std::string(5000, '[') + "1", JsonReadFailure::Kind::TooDeep, 0},
        {R"({"code":0,"data":[1,2)", JsonReadFailure::Kind::Malformed, 22},  // truncated
        {R"({"a":1}})", JsonReadFailure::Kind::Malformed, 8},                 // more after the value
        {R"({"a":tru})", JsonReadFailure::Kind::Malformed, 0},
        {"{\"a\":\"\xff\"}", JsonReadFailure::Kind::Malformed, 0},  // not UTF-8
        {"", JsonReadFailure::Kind::Malformed, 1},
        {"[1,]", JsonReadFailure::Kind::Malformed, 4},
    };
    for (const Case& c : cases) {
        const JsonReadFailure failure = failure_of(c.text);
        EXPECT_EQ(failure.kind, c.kind) << c.text.substr(0, 40);
        if (c.byte != 0) {
            EXPECT_EQ(failure.byte, c.byte) << c.text;
        }
        try {
            fed(c.text, 7, {});
            ADD_FAILURE() << "read: " << c.text.substr(0, 40);
        } catch (const JsonReadFailure& e) {
            EXPECT_EQ(e.kind, c.kind) << c.text.substr(0, 40);
        }
    }
    // Nesting up to the limit is read.
    EXPECT_TRUE(read_json(std::string(1000, '[') + std::string(1000, ']')).is_array());
}

TEST(JsonReader, DroppedMembersCountTowardsTheDepthToo) {
    AnswerReader reader;
    reader.keep = [](std::span<const std::string_view>, std::string_view key) { return key != "drop"; };
    const std::string deep = std::string(1200, '[') + std::string(1200, ']');
    EXPECT_THROW(read_envelope(R"({"code":0,"data":{"drop":)" + deep + "}}", reader), JsonReadFailure);
    EXPECT_EQ(read_envelope(R"({"code":0,"data":{"drop":[[1]],"k":2}})", reader)["data"], Json::parse(R"({"k":2})"));
}

TEST(JsonFeed, ElementsArriveAsTheTextDoesAndAFaultStopsTheFeed) {
    std::vector<Json> seen;
    AnswerReader reader;
    reader.each_element = [&seen](Json&& element) { seen.push_back(std::move(element)); };
    const std::string text = R"({"code":0,"data":[{"a":1},2,"three",[4]],"message":"ok"})";
    for (const size_t size : {size_t{1}, size_t{5}, text.size()}) {
        seen.clear();
        const Json envelope = fed(text, size, reader);
        EXPECT_EQ(envelope.dump(), R"({"code":0,"data":[],"message":"ok"})");
        ASSERT_EQ(seen.size(), 4U);
        EXPECT_EQ(seen[0], Json::parse(R"({"a":1})"));
        EXPECT_EQ(seen[3], Json::parse("[4]"));
    }
    // Malformed early: the feed says so before the rest arrives.
    JsonFeed feed(reader);
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) feed.feed("{]]]]]]]]]", 10);
        },
        JsonReadFailure);
    // A sink's own failure comes out of the feed as it is.
    AnswerReader refusing;
    refusing.each_element = [](Json&&) { throw std::length_error("no room"); };
    EXPECT_THROW(fed(R"({"data":[1,2,3]})", 2, refusing), std::length_error);
    // Given up before its end: nothing waits for the rest.
    JsonFeed abandoned(reader);
    abandoned.feed("{\"data\":[1,", 11);
}
