#include <gtest/gtest.h>

#include "tarvik/api.hpp"
#include "tarvik/errors.hpp"

using tarvik::api::_unwrap;
using tarvik::api::Json;

namespace {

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
        if (status >= 200 && status <= 299) continue;
        try {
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
        for (long status : {200L, 204L}) {
            EXPECT_THROW(_unwrap(answer(status, body)), tarvik::JsonDecodeError) << body;
        }
    }
}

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
