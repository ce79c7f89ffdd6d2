/*
 * Checks the JSON printer by comparing its text byte for byte with literals, and by parsing that
 * text back. The same printer is reached in two ways: render_json takes a whole value, while
 * JsonWriter is driven call by call and hands its text to a callback. The last test ties them
 * together by requiring equal output for one document.
 */
#include <gtest/gtest.h>

#include "console/json_print.hpp"

using namespace console;

TEST(JsonPrint, TwoSpaceIndentOrderKeptNonAsciiAsIs) {
    const auto value = nlohmann::ordered_json::parse(
        R"({"z":1,"a":{"名称":"模型","list":[1,2.5,true,null],"empty":{},"none":[]},"s":"q\"\\\n\u001b\u202e"})");
    EXPECT_EQ(render_json(value, false),
              "{\n"
              "  \"z\": 1,\n"
              "  \"a\": {\n"
              "    \"名称\": \"模型\",\n"
              "    \"list\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      true,\n"
              "      null\n"
              "    ],\n"
              "    \"empty\": {},\n"
              "    \"none\": []\n"
              "  },\n"
              "  \"s\": \"q\\\"\\\\\\n\\u001b\\u202e\"\n"
              "}");
    // Whatever is printed parses back to the same value.
    EXPECT_EQ(nlohmann::ordered_json::parse(render_json(value, false)), value);
    EXPECT_EQ(render_json(nlohmann::ordered_json(), false), "null");
}

TEST(JsonPrint, ColourOnlyWhenAsked) {
    const auto value = nlohmann::ordered_json::parse(R"({"k":"v"})");
    EXPECT_EQ(render_json(value, false).find('\x1b'), std::string::npos);
    EXPECT_NE(render_json(value, true).find("\x1b["), std::string::npos);
}

TEST(JsonPrint, WriterBuildsTheSameTextAsAWholeValue) {
    // A document written value by value, in pieces, reads exactly like the
    // same document printed whole.
    const Json value = Json::parse(R"({"a":[1,{"b":"x\u001b"},[]],"c":{},"d":[{"e":null}]})");
    std::string pieces;
    JsonWriter writer(false, [&pieces](std::string_view piece) { pieces += piece; });
    writer.begin_object();
    writer.key("a");
    writer.begin_array();
    writer.value(1);
    writer.begin_object();
    writer.key("b");
    writer.string("x\x1b");
    writer.end_object();
    // An empty array passed as a value must print the same as one parsed within the document.
    writer.value(Json::array());
    writer.end_array();
    writer.key("c");
    writer.begin_object();
    writer.end_object();
    writer.key("d");
    writer.value(value["d"]);
    writer.end_object();
    // The pieces are compared only after the flush, when the writer has handed over all its text.
    writer.flush();
    EXPECT_EQ(pieces, render_json(value, false));
}
