// models detail against a local service: the printed document, the request
// sent, and failures that print nothing.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using Json = nlohmann::ordered_json;
using namespace testing_support;

namespace {

const std::string DETAIL_PATH = api_path("/models/qwen-asr");

// Each case sets an answer, runs the binary as a separate process against the local server, and
// judges its exit status and streams. The handler reads body_ and status_ while serving a request,
// and answer() writes them from the test body, so both take mutex_.
class DetailCommand : public ::testing::Test {
protected:
    DetailCommand() : lock_(LOCAL_PORT), server_(LOCAL_PORT) {
        write_server_conf(home_.path(), TEST_SERVER_CONF);
        // One handler whose answer each case sets: the first route registered
        // for a path would win over any later one.
        server_.on("GET", DETAIL_PATH, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(mutex_);
            res.status = status_;
            res.set_content(body_, "application/json");
        });
    }

    // Body and status change under one lock, so a request cannot see a new body with an old
    // status. The default puts the status back to 200, so a case that follows a 500 need not reset
    // it.
    void answer(const std::string& body, int status = 200) {
        std::lock_guard<std::mutex> guard(mutex_);
        body_ = body;
        status_ = status;
    }

    // Extra arguments go between the model name and the environment: {"-v", "v1.0.0"} runs "models
    // detail qwen-asr -v v1.0.0 --debug local". The local environment is what leads the binary to
    // server_.
    RunResult detail(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"models", "detail", "qwen-asr"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, RunOptions{home_.path(), {}, {}, {}});
    }

    // stdout without the --debug trace lines.
    static std::string document(const std::string& out) {
        std::string rest;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            // A last line without a newline ends at the end of the text; start then becomes size +
            // 1 and the loop stops. Such a line gains a newline in the result, so document()
            // cannot tell whether the final newline was printed.
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            // rfind with position 0 is a prefix test, so a line that has "[debug] " further along
            // is kept.
            if (line.rfind("[debug] ", 0) != 0) rest += line + "\n";
            start = end + 1;
        }
        return rest;
    }

    // parse throws on text left over after the document, so this also checks that stdout holds one
    // JSON value and nothing else beside the trace lines.
    static Json printed(const RunResult& result) { return Json::parse(document(result.out)); }

    // Members are built in this order and destroyed in reverse. The port is held before server_
    // opens it and until server_ is gone, and the mutex, body and status that the handler uses
    // outlive the server.
    PortLock lock_;
    std::mutex mutex_;
    std::string body_;
    int status_ = 200;
    TestServer server_;
    TempDir home_;
};

// The order of members matters, because the cases compare dumps of ordered documents. The size is
// a Json so that it can be text such as "2 KB" or null when the service sent none.
Json file_node(const char* name, const char* path, Json size) {
    return Json{{"name", name}, {"type", "file"}, {"path", path}, {"fileSize", std::move(size)}};
}

}  // namespace

TEST_F(DetailCommand, PrintsTheExampleTreeInOrder) {
    answer(R"({"code":0,"message":"ok","data":{
        "modelName":"qwen-asr","readmeContent":"# Qwen","taskType":"asr","名称":"模型",
        "files":[
          {"filePath":"weights/b.bin","fileSize":1536},
          {"filePath":"/config.json","fileName":"config.json","fileSize":1048576},
          {"path":"weights\\a.bin"},
          {"fileName":"README.md","fileSize":"512"},
          {"filePath":"","fileName":""},
          "x"],
        "createdBy":"me"}})");
    const RunResult result = detail();
    ASSERT_EQ(result.status, 0) << result.err;
    // Worked from the answer above: 1536 / 1024 gives "1.5 KB", 1048576 is 1024 * 1024 and gives
    // "1 MB", and the text "512" is read as a number of bytes. The backslash in a.bin's path acts
    // as a separator, so both weights files share one directory. The item with empty names and the
    // bare "x" leave no node. Entries come out sorted, not as sent: the directory first, then
    // README.md before config.json.
    const Json expected = {
        {"modelName", "qwen-asr"},
        {"taskType", "asr"},
        {"名称", "模型"},
        {"files", Json::array({
                      Json{{"name", "weights"},
                           {"type", "directory"},
                           {"path", "/weights"},
                           {"children", Json::array({file_node("a.bin", "/weights/a.bin", nullptr),
                                                     file_node("b.bin", "/weights/b.bin", "1.5 KB")})}},
                      file_node("README.md", "/README.md", "512 B"),
                      file_node("config.json", "/config.json", "1 MB"),
                  })},
        {"createdBy", "me"},
    };
    const Json got = printed(result);
    // Comparing dumps of ordered_json makes the order of members part of the check, not just their
    // values.
    EXPECT_EQ(got.dump(), expected.dump());
    // Two-space indent, non-ASCII as is, no colour when piped.
    EXPECT_NE(result.out.find("\n  \"modelName\": \"qwen-asr\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"名称\": \"模型\""), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);

    // One request with an empty query: without -v the version parameter is left out altogether,
    // not sent empty.
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].raw_query(), "");
}

TEST_F(DetailCommand, SendsTheVersionWhenGiven) {
    answer(R"({"code":0,"message":"ok","data":{}})");
    const RunResult result = detail({"-v", "v1.0.0"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw_query(), "modelVersion=v1.0.0");
    // An empty data object prints as {}, unlike absent or null data, which prints null.
    EXPECT_EQ(printed(result), Json::object());
}

TEST_F(DetailCommand, RemovesReadmeAtEveryDepthAndTreesNestedFiles) {
    answer(R"({"code":0,"message":"ok","data":{
        "ReadmeContent":"kept",
        "versions":[
          {"version":"v1","readmeContent":"gone","files":[{"filePath":"w/x.bin","fileSize":2048,"readmeContent":"gone"}]},
          {"version":"v2","files":[]}],
        "draft":{"files":{"readmeContent":"gone","files":[{"fileName":"a"}]}},
        "notes":[[{"readmeContent":"gone","keep":true}]]}})");
    const RunResult result = detail();
    ASSERT_EQ(result.status, 0) << result.err;
    // The member name is matched with its case, so "ReadmeContent" stays. Under "draft", "files"
    // is an object and keeps its shape, while the list inside it becomes a tree. An empty list
    // stays an empty list.
    const Json expected = Json::parse(R"({
        "ReadmeContent":"kept",
        "versions":[
          {"version":"v1","files":[{"name":"w","type":"directory","path":"/w","children":[
              {"name":"x.bin","type":"file","path":"/w/x.bin","fileSize":"2 KB"}]}]},
          {"version":"v2","files":[]}],
        "draft":{"files":{"files":[{"name":"a","type":"file","path":"/a","fileSize":null}]}},
        "notes":[[{"keep":true}]]})");
    EXPECT_EQ(printed(result).dump(), expected.dump());
    // This searches the whole of stdout, trace lines included, so the dropped text may not show up
    // there either.
    EXPECT_EQ(result.out.find("gone"), std::string::npos);
}

TEST_F(DetailCommand, AbsentOrNullDataPrintsNull) {
    // Null data and a missing data member are both successes with exit status 0, not refusals.
    for (const char* body : {R"({"code":0,"message":"ok","data":null})", R"({"code":0,"message":"ok"})"}) {
        answer(body);
        const RunResult result = detail();
        ASSERT_EQ(result.status, 0) << body << result.err;
        EXPECT_EQ(document(result.out), "null\n") << body;
    }
}

TEST_F(DetailCommand, RefusalPrintsNothingAndFails) {
    struct Case {
        const char* name;
        const char* body;
        int status;
    };
    // A refusal can come from the code in the body despite status 200, or from the HTTP status
    // despite code 0. The null body stands for the deep document, which is built at run time
    // below.
    const Case cases[] = {
        {"service refusal", R"({"code":404,"message":"模型不存在","data":null})", 200},
        {"error status", R"({"code":0,"message":"ok","data":{"modelName":"m"}})", 500},
        {"not JSON", "<html>", 200},
        {"file path deeper than any tree may nest", nullptr, 200},
    };
    std::string deep_path;
    // The loop runs from 0 to 1000 inclusive, so the file lies beneath 1001 directories.
    for (int i = 0; i <= 1000; ++i) deep_path += "d/";
    const std::string deep = R"({"code":0,"message":"ok","data":{"files":[{"filePath":")" + deep_path + R"(f"}]}})";
    for (const auto& c : cases) {
        answer(c.body != nullptr ? c.body : deep, c.status);
        const RunResult result = detail();
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(document(result.out), "") << c.name << ": " << result.out;
        EXPECT_NE(result.err, "") << c.name;
    }
    answer(R"({"code":404,"message":"模型不存在","data":null})");
    const RunResult refused = detail();
    EXPECT_NE(refused.err.find("模型不存在"), std::string::npos) << refused.err;
}

TEST_F(DetailCommand, FileListsAreReadWhereverTheyStandAndNowhereElse) {
    // A list inside the dropped read-me is never shown; a repeated member
    // keeps its last value; what is not a file item is skipped; a refusal
    // explains itself with the data as the service sent it.
    answer(R"({"code":0,"message":"ok","data":{
        "readmeContent":{"files":[{"filePath":"hidden.bin"}]},
        "files":[{"filePath":"first.bin"}],
        "files":[[{"filePath":"nested.bin"}],"text",{"filePath":{"readmeContent":"x"},"fileName":"n.bin"},
                 {"filePath":"a/b.bin","files":[{"filePath":"inner.bin"}],"fileSize":"10"}],
        "models":[{"files":[{"path":"m\\x.bin","fileSize":5}]}]}})");
    const RunResult result = detail();
    ASSERT_EQ(result.status, 0) << result.err;
    // The inner array and the text are not file items. Where filePath is an object, fileName
    // supplies the path, giving "/n.bin". A "files" list inside a file item is not carried into
    // its node, so inner.bin disappears. Sizes 5 and "10" become "5 B" and "10 B".
    const Json expected = Json::parse(R"({
        "files":[
          {"name":"a","type":"directory","path":"/a","children":[
              {"name":"b.bin","type":"file","path":"/a/b.bin","fileSize":"10 B"}]},
          {"name":"n.bin","type":"file","path":"/n.bin","fileSize":null}],
        "models":[{"files":[{"name":"m","type":"directory","path":"/m","children":[
              {"name":"x.bin","type":"file","path":"/m/x.bin","fileSize":"5 B"}]}]}]})");
    EXPECT_EQ(printed(result).dump(), expected.dump());
    for (const char* absent : {"hidden", "first", "nested", "inner"}) {
        EXPECT_EQ(result.out.find(absent), std::string::npos) << absent;
    }

    answer(R"({"code":7,"message":"","data":{"files":[{"filePath":"why.bin"}]}})");
    const RunResult refused = detail();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(document(refused.out), "");
    EXPECT_NE(refused.err.find("why.bin"), std::string::npos) << refused.err;
}

namespace {

// Integers beyond 64 bits print with the digits the service sent; numbers
// within 64 bits, and fractions, print as before.
TEST_F(DetailCommand, NumbersKeepTheDigitsTheServiceSent) {
    answer(R"({"code":0,"message":"ok","data":{"big":123456789012345678901234567890,)"
           R"("negative":-98765432109876543210,"edge":18446744073709551615,"small":42,"fraction":1.5,)"
           R"("nested":[{"id":99999999999999999999999}]}})");
    const RunResult result = detail();
    ASSERT_EQ(result.status, 0) << result.err;
    // The text is searched instead of parsed, because parsing would turn integers beyond 64 bits
    // into floating point and lose the digits under test.
    const std::string doc = document(result.out);
    // The trailing commas pin the end of each number, so 42 cannot match the start of 420. The
    // nested id is the last member of its object and has no comma.
    for (const char* line : {"\"big\": 123456789012345678901234567890,", "\"negative\": -98765432109876543210,",
                             "\"edge\": 18446744073709551615,", "\"small\": 42,", "\"fraction\": 1.5,",
                             "\"id\": 99999999999999999999999"}) {
        EXPECT_NE(doc.find(line), std::string::npos) << line << "\n" << doc;
    }
}

// An integer beyond 64 bits is a number like any other: a size written for
// people, and a path or a name that is given (not empty) and shown in the
// digits sent.
TEST_F(DetailCommand, IntegersBeyond64BitsAreSizesPathsAndNamesLikeAnyNumber) {
    const struct {
        const char* name;
        const char* item;
        std::vector<std::string> lines;  // in the printed file node
    } cases[] = {
        {"size 2^64", R"({"filePath":"big.bin","fileSize":18446744073709551616})", {R"("fileSize": "16777216 TB")"}},
        {"size 2^64 as text", R"({"filePath":"big.bin","fileSize":"18446744073709551616"})",
         {R"("fileSize": "16777216 TB")"}},
        {"size of 30 digits", R"({"filePath":"big.bin","fileSize":123456789012345678901234567890})",
         {R"("fileSize": "112283295504626656 TB")"}},
        {"negative size beyond 64 bits", R"({"filePath":"big.bin","fileSize":-98765432109876543210})",
         {R"("fileSize": "-98765432109876543488 B")"}},
        {"path 2^64", R"({"filePath":18446744073709551616,"fileSize":1})",
         {R"("name": "18446744073709551616")", R"("path": "/18446744073709551616")", R"("fileSize": "1 B")"}},
        {"path 2^64 is given, so no fallback", R"({"filePath":18446744073709551616,"path":"fallback.bin"})",
         {R"("path": "/18446744073709551616")"}},
        {"negative path beyond 64 bits", R"({"path":-9223372036854775809})", {R"("path": "/-9223372036854775809")"}},
        {"name beyond 64 bits", R"({"filePath":"d/x.bin","fileName":99999999999999999999999})",
         {R"("name": "99999999999999999999999")", R"("path": "/d/x.bin")"}},
        {"path within 64 bits", R"({"filePath":12})", {R"("path": "/12")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(std::string(R"({"code":0,"message":"ok","data":{"files":[)") + c.item + "]}}");
        const RunResult result = detail();
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string doc = document(result.out);
        for (const std::string& line : c.lines) EXPECT_NE(doc.find(line), std::string::npos) << line << "\n" << doc;
        EXPECT_EQ(doc.find("fallback"), std::string::npos) << doc;
        EXPECT_EQ(doc.find("bytes"), std::string::npos) << doc;
    }
}

}  // namespace
