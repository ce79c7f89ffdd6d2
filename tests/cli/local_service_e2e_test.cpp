// The whole round trip of the built tarvik binary against the built local
// service: upload, list, detail, download, reuse, resumed upload and
// download, deletions. The service is a child process on the local port,
// stopped on every way out of the test.
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/local_service.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using Json = nlohmann::ordered_json;

namespace {

#ifdef TARVIK_LOCAL_SERVICE

// The service creates this model at start and the tests name it in commands, URLs and output
// paths, so both sides have to use this one constant.
constexpr const char* MODEL = "e2e-model";

// The built service with the test's model and any fault switches.
class LocalService : public LocalServiceProcess {
public:
    // The service always gets the same port and key, so two instances cannot run side by side. The
    // helper that builds the arguments is static because it runs before the base class is
    // constructed.
    LocalService(const fs::path& data_dir, const fs::path& log, std::vector<std::string> extra)
        : LocalServiceProcess(TARVIK_LOCAL_SERVICE, data_dir, log, LOCAL_PORT, TEST_API_KEY, with_model(std::move(extra))) {}

private:
    // Puts the model switch in front of the fault switches. A restart on the same data directory
    // passes it again, and the tests count on files uploaded earlier still being there afterwards.
    static std::vector<std::string> with_model(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--create-model", MODEL});
        return extra;
    }
};

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on every run and platform. Seeds 1 and 2 keep the two large test files different.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(engine() & 0xffU);
    return out;
}

// Part numbers of the part uploads that a run traced, in order.
std::vector<int> sent_parts(const std::string& out) {
    // Reads the client's debug trace, so it finds nothing unless the run had --debug. A line such
    // as "[debug] PUT .../files/1/parts/3" yields 3.
    static const std::regex PUT_LINE(R"(\[debug\] PUT \S+/parts/(\d+))");
    std::vector<int> parts;
    // The iterator refers to both the text and the pattern, so both must outlive the loop; a
    // default-constructed iterator marks the end.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), PUT_LINE); it != std::sregex_iterator(); ++it) {
        parts.push_back(std::stoi((*it)[1]));
    }
    return parts;
}

// The JSON document that a command printed after its trace lines.
Json printed_json(const std::string& out) {
    // The document is taken to begin at the first line that opens with a brace and to run to the
    // end of the output. Without such a line the whole text is parsed. Text that is not JSON makes
    // parse throw, which fails the test.
    const auto start = out.find("\n{");
    return Json::parse(start == std::string::npos ? out : out.substr(start + 1));
}

// Searches one level of the tree only. The result points into the caller's document and is valid
// only while that lives; it is null when no node has the name.
const Json* child(const Json& nodes, const std::string& name) {
    for (const Json& node : nodes) {
        if (node.value("name", "") == name) return &node;
    }
    return nullptr;
}

// Keeps the order of the nodes, so callers can check sorting as well as content. A node without a
// name adds an empty string and so shows up in the comparison.
std::vector<std::string> names(const Json& nodes) {
    std::vector<std::string> out;
    for (const Json& node : nodes) out.push_back(node.value("name", ""));
    return out;
}

// Gives each test its own home, data and sample directories under one work directory. A test takes
// the port lock, calls start(), checks ready(), and then runs the client through tarvik() or
// upload().
class LocalServiceRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // The client gets home_ as its home in tarvik(), so this configuration has to be in place
        // before the first run.
        write_server_conf(home_, TEST_SERVER_CONF);
        fs::create_directories(source_);
        // Nested, hidden, empty and multi-part (1 MiB chunks) files.
        files_ = {
            {".gitattributes", "*.bin binary\n"},
            {".meta/notes.txt", "hidden directory\n"},
            {"README.md", "# e2e model\n\nRead me.\n"},
            {"config.json", "{\"hidden_size\": 8}\n"},
            {"empty.txt", ""},
            {"weights/model.bin", random_bytes(2621440 + 123, 1)},
            {"weights/nested/deep/tokenizer.txt", "a b c\n"},
        };
        // Only the top directory was created above, so write_file has to create parents such as
        // weights/nested/deep itself.
        for (const auto& [path, content] : files_) write_file(source_ / path, content);
    }

    // Runs the client with tracing on, since several checks read the traced requests rather than
    // the results. Relative outputs such as "out" are later looked for under work_, so the run has
    // to take place there.
    RunResult tarvik(std::vector<std::string> args) {
        args.push_back("--debug");
        args.push_back("local");
        return run_tarvik(args, RunOptions{home_, {}, work_.path(), ""});
    }

    // Fixes the chunk size at 1048576 bytes, which the expected part numbers in the tests are
    // worked out from.
    RunResult upload(const fs::path& local, const std::string& remote) {
        return tarvik({"models", "upload", MODEL, local.string(), "-r", remote, "-c", "1048576"});
    }

    // Every start within a test uses the same data directory, so a restarted service sees what the
    // previous one stored. Callers have to check ready() before sending requests.
    std::unique_ptr<LocalService> start(std::vector<std::string> faults = {}) {
        auto service = std::make_unique<LocalService>(data_, work_ / "service.log", std::move(faults));
        return service;
    }

    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir work_;
    fs::path home_ = work_ / "home";
    fs::path data_ = work_ / "data";
    fs::path source_ = work_ / "sample";
    std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(LocalServiceRoundTrip, WholeRoundTripThroughTheLocalService) {
    // Declared before the service, so it is released after the service has been destroyed. The
    // port therefore stays reserved for as long as this test may have a process on it.
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();

    // Upload of the whole directory to the model root.
    RunResult run = upload(source_, "/");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("上传会话: "), std::string::npos) << run.out;
    // The large file has 2621563 bytes, which is two full chunks and a rest of 524411. Five small
    // files send one part each.
    EXPECT_EQ(sent_parts(run.out).size(), 3U + 5U) << run.out;  // model.bin in 3 parts; the empty file sends none
    // Starts at the last traced POST, so that JSON printed earlier cannot be mistaken for the
    // final answer. If no POST was traced, substr throws and the test fails.
    const Json completed = printed_json(run.out.substr(run.out.rfind("[debug] POST")));
    EXPECT_EQ(completed.value("status", ""), "completed");
    EXPECT_EQ(completed.value("fileCount", 0), 7);

    // List, with and without a matching keyword.
    run = tarvik({"models", "list", "--search", "E2E"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The keyword was given in capitals and the model name is lower case, so a hit also shows that
    // the search ignores case.
    EXPECT_NE(run.out.find(MODEL), std::string::npos) << run.out;
    run = tarvik({"models", "list", "--search", "no-such-keyword"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find(MODEL), std::string::npos) << run.out;

    // Detail: no read-me text, the files as a sorted tree, sizes for people.
    run = tarvik({"models", "detail", MODEL});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json detail = printed_json(run.out);
    EXPECT_FALSE(detail.contains("readmeContent"));
    ASSERT_TRUE(detail.contains("files")) << detail.dump(2);
    const Json& tree = detail["files"];
    // Directories come before files, and each group is in byte order: "R" sorts before "c", so
    // README.md precedes config.json.
    EXPECT_EQ(names(tree), (std::vector<std::string>{".meta", "weights", ".gitattributes", "README.md", "config.json",
                                                     "empty.txt"}));
    const Json* weights = child(tree, "weights");
    ASSERT_NE(weights, nullptr);
    // By name alone model.bin would come first; the directory leads because of its kind.
    EXPECT_EQ(names((*weights)["children"]), (std::vector<std::string>{"nested", "model.bin"}));
    EXPECT_EQ((*child((*weights)["children"], "model.bin"))["path"], "/weights/model.bin");
    // 2621563 / 1048576 is about 2.5001, shown with one decimal.
    EXPECT_EQ((*child((*weights)["children"], "model.bin"))["fileSize"], "2.5 MB");
    EXPECT_EQ((*child(tree, "empty.txt"))["fileSize"], "0 B");

    // Download of the whole model, byte for byte.
    run = tarvik({"models", "download", MODEL, "-o", "out"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& [path, content] : files_) {
        // A download of the whole model puts the files in a directory named after the model, below
        // the output directory.
        const fs::path target = work_ / "out" / MODEL / path;
        ASSERT_TRUE(fs::is_regular_file(target)) << target;
        // Comparing inside EXPECT_TRUE makes a failure print the path instead of megabytes of
        // binary data.
        EXPECT_TRUE(read_file(target) == content) << path;
        EXPECT_FALSE(fs::exists(target.string() + ".part")) << path;
    }

    // A rerun sends nothing: every file is reused.
    run = upload(source_, "/");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(sent_parts(run.out).empty()) << run.out;
    for (const auto& entry : files_) {
        EXPECT_NE(run.out.find("复用: /" + entry.first), std::string::npos) << entry.first << "\n" << run.out;
    }

    // An upload that breaks at part 3 resumes with only the missing parts.
    const std::string v2 = random_bytes(3 * 1048576 + 77, 2);
    write_file(work_ / "model-v2.bin", v2);
    // Stop first: the assignment below builds the new service before it destroys the old one, and
    // both need the same port.
    service->stop();
    service = start({"--fault-fail-part", "3"});
    ASSERT_TRUE(service->ready()) << service->log();
    run = upload(work_ / "model-v2.bin", "weights/model-v2.bin");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Part 3 was tried once and refused, and the run ended there without trying part 4.
    EXPECT_EQ(sent_parts(run.out), (std::vector<int>{1, 2, 3})) << run.out;
    // The same service process is still running, so the rerun can succeed only because the fault
    // does not strike part 3 a second time.
    run = upload(work_ / "model-v2.bin", "weights/model-v2.bin");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sent_parts(run.out), (std::vector<int>{3, 4})) << run.out;

    // A download cut off mid-body keeps its partial file and resumes from it.
    service->stop();
    // The cut falls inside the 3145805 bytes of the file, so the first run gets a real but
    // incomplete body.
    service = start({"--fault-cut-content", "1500000"});
    ASSERT_TRUE(service->ready()) << service->log();
    run = tarvik({"models", "download", MODEL, "weights/model-v2.bin", "-o", "dl/"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // The final name must not appear before the content is complete. A single file lands directly
    // in "dl/", without the model or "weights" directory.
    EXPECT_FALSE(fs::exists(work_ / "dl" / "model-v2.bin"));
    ASSERT_TRUE(fs::exists(work_ / "dl" / "model-v2.bin.part"));
    EXPECT_GT(fs::file_size(work_ / "dl" / "model-v2.bin.part"), 0U);
    run = tarvik({"models", "download", MODEL, "weights/model-v2.bin", "-o", "dl/"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(read_file(work_ / "dl" / "model-v2.bin") == v2);
    EXPECT_FALSE(fs::exists(work_ / "dl" / "model-v2.bin.part"));
    // A correct file alone would not prove a resume, since a full second download gives the same
    // bytes. The 206 in the log shows that a range was served.
    EXPECT_NE(service->log().find("/files/content 206"), std::string::npos) << service->log();

    // delete-path removes a directory; what is left is still there.
    run = tarvik({"models", "delete-path", MODEL, "weights"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("删除完成"), std::string::npos);
    run = tarvik({"models", "download", MODEL, "weights", "-o", "after"});
    // A selection that matches nothing exits with 2, unlike the 1 that refusals and broken
    // transfers give in these tests.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("没有匹配的文件"), std::string::npos) << run.err;
    // This file lies outside the deleted directory and must still be served.
    run = tarvik({"models", "download", MODEL, "config.json", "-o", "after/"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(work_ / "after" / "config.json"), "{\"hidden_size\": 8}\n");

    // delete removes the model; later requests get the service's refusal.
    run = tarvik({"models", "delete", MODEL});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("模型删除完成"), std::string::npos);
    run = tarvik({"models", "detail", MODEL});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("模型不存在"), std::string::npos) << run.err;
    run = upload(source_, "/");
    EXPECT_EQ(run.status, 1);
    // For an upload the refusal is looked for in standard output, while the detail command above
    // reports its own on standard error.
    EXPECT_NE(run.out.find("模型仓库 'e2e-model' 不存在"), std::string::npos) << run.out << run.err;
}

TEST_F(LocalServiceRoundTrip, RequestsWithAnotherApiKeyAreRefused) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    // Replaces the configuration from SetUp for the client only; the running service keeps the key
    // it was started with.
    write_server_conf(home_, "apikey=not-the-key\n");
    const RunResult run = tarvik({"models", "list"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("API Key"), std::string::npos) << run.err;
}

// The service's own checks, spoken to directly: what a client must never be
// able to make it store, and what it must refuse to publish.
class LocalServiceProtocol : public LocalServiceRoundTrip {
protected:
    httplib::Headers key() const { return {{"apikey", TEST_API_KEY}}; }

    // Gives a null value when no response came and a discarded one when the body is not JSON.
    // Calling value() on either throws, so a dead service fails the test instead of passing as a
    // refusal.
    static Json envelope(const httplib::Result& result) {
        if (!result) return Json();
        return Json::parse(result->body, nullptr, false);
    }

    // Declares CONTENT under `path`, in parts of 4 bytes.
    Json create_session(httplib::Client& client, const std::string& path) {
        // The size and hash describe CONTENT whatever bytes are sent later, which lets a test
        // upload something else. Ten bytes in parts of 4 are planned as 4, 4 and 2.
        const Json request = {
            {"modelName", MODEL},
            {"chunkSize", 4},
            {"files", Json::array({{{"path", path}, {"size", CONTENT.size()}, {"contentHash", CONTENT_MD5}}})}};
        return envelope(client.Post((API_BASE + "/upload-sessions").c_str(), key(), request.dump(),
                                    "application/json"));
    }

    // Changes together with the hash below: the service checks uploads against that hash, and the
    // ETag test expects it for this text. The part sizes and ranges in the tests also assume ten
    // bytes.
    static constexpr std::string_view CONTENT = "abcdefghij";
    static constexpr const char* CONTENT_MD5 = "a925576942e94b2ef57a066101b48876";
};

TEST_F(LocalServiceProtocol, PathsThatCouldLeaveTheModelAreRefused) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    httplib::Client client("127.0.0.1", LOCAL_PORT);
    for (const std::string path : {"../escape.txt", "a/../../b", "./x", "a/./b", "", "/", "bad\x01name"}) {
        const Json answer = create_session(client, path);
        // In these checks the fallback is the opposite of the expected code, so an answer without
        // a code fails. Code 1 is a refusal and 0 a success.
        EXPECT_EQ(answer.value("code", 0), 1) << path << ": " << answer.dump();
    }
    // The literal stands for \dir\file.txt. Backslashes are accepted here, and the echoed path
    // only gains a leading slash.
    const Json accepted = create_session(client, "\\dir\\file.txt");
    ASSERT_EQ(accepted.value("code", 1), 0) << accepted.dump();
    EXPECT_EQ(accepted["data"]["files"][0]["path"], "/\\dir\\file.txt");  // echoes the declared path
    EXPECT_EQ(accepted["data"]["files"][0]["partCount"], 3);              // 10 bytes in parts of 4
    // Looks at what is on disk after all the requests, so a path that was refused in the answer
    // but still created would be found.
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
        EXPECT_EQ(entry.path().string().find(".."), std::string::npos) << entry.path();
    }
}

TEST_F(LocalServiceProtocol, PartsAreCheckedAgainstThePlanAndCompletionAgainstTheHash) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    httplib::Client client("127.0.0.1", LOCAL_PORT);
    const Json session = create_session(client, "f.txt");
    ASSERT_EQ(session.value("code", 1), 0) << session.dump();
    const std::string id = session["data"]["sessionId"];
    // Files and parts are both numbered from 1; the session declares one file, hence the fixed
    // "files/1".
    const auto put = [&](int part, const std::string& body) {
        return envelope(client.Put((API_BASE + "/upload-sessions/" + id + "/files/1/parts/" + std::to_string(part)).c_str(),
                                   key(), body, "application/octet-stream"));
    };
    const auto complete = [&] {
        return envelope(client.Post((API_BASE + "/upload-sessions/" + id + "/complete").c_str(), key(), "{}",
                                    "application/json"));
    };
    EXPECT_EQ(put(1, "abc").value("code", 0), 1);     // shorter than its part
    EXPECT_EQ(put(1, "abcde").value("code", 0), 1);   // longer than its part
    // Two bytes would be the right length for the last part, so only the number can be the reason
    // for this refusal.
    EXPECT_EQ(put(4, "ij").value("code", 0), 1);      // beyond the part count
    EXPECT_EQ(put(1, "abcd").value("code", 1), 0);
    EXPECT_EQ(put(2, "efgh").value("code", 1), 0);
    const Json incomplete = complete();
    EXPECT_EQ(incomplete.value("code", 0), 1);
    // Parts 1 and 2 are stored, so the message has to name the missing part 3.
    EXPECT_NE(incomplete.value("message", "").find("3"), std::string::npos) << incomplete.dump();
    // The length fits the plan, 10 - 2 * 4 = 2, so the part is accepted. The wrong bytes come to
    // light only when completion compares the hash of the whole file.
    EXPECT_EQ(put(3, "XX").value("code", 1), 0);      // right size, wrong content
    const Json corrupt = complete();
    EXPECT_EQ(corrupt.value("code", 0), 1) << corrupt.dump();
    const auto listing = envelope(client.Get((API_BASE + "/models/" + MODEL + "/files").c_str(), key()));
    EXPECT_TRUE(listing["data"].empty()) << listing.dump();  // nothing published

    // The same file again: the corrupt parts were dropped, so all are asked for.
    const Json again = create_session(client, "f.txt");
    EXPECT_TRUE(again["data"]["files"][0]["uploadedParts"].empty()) << again.dump();
}

TEST_F(LocalServiceProtocol, RangesBeyondTheEndAndUnknownFilesFailByStatus) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    write_file(work_ / "one.txt", "abcdefghij");
    const RunResult run = upload(work_ / "one.txt", "one.txt");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    httplib::Client client("127.0.0.1", LOCAL_PORT);
    const std::string content = API_BASE + "/models/" + MODEL + "/files/content?path=%2Fone.txt";
    auto headers = key();
    // Offsets count from 0, so an open range from 4 covers bytes 4 to 9 of ten, six bytes in all.
    headers.emplace("Range", "bytes=4-");
    auto result = client.Get(content.c_str(), headers);
    // A result without a response converts to false, and the reads below need a response to look
    // at.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 206);
    EXPECT_EQ(result->body, "efghij");
    EXPECT_EQ(result->get_header_value("Content-Range"), "bytes 4-9/10");
    headers = key();
    // Offset 9 is the last byte, so 10 is the smallest start that cannot be served. The 416 answer
    // still states the size, 10.
    headers.emplace("Range", "bytes=10-");
    result = client.Get(content.c_str(), headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 416);
    EXPECT_EQ(result->get_header_value("Content-Range"), "bytes */10");
    for (const std::string& target : {API_BASE + "/models/" + MODEL + "/files/content?path=missing.txt",
                                     API_BASE + "/models/no-such-model/files/content?path=one.txt"}) {
        result = client.Get(target.c_str(), key());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404) << target;
    }
    result = client.Get(content.c_str());  // no key
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
}

// Content answers name their version (a strong ETag, the content hash), and
// a range asked with If-Range naming another version gets the whole file.
TEST_F(LocalServiceProtocol, ContentAnswersNameTheirVersionAndIfRangeOfAnotherGetsTheWholeFile) {
    PortLock lock(LOCAL_PORT);
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    write_file(work_ / "one.txt", std::string(CONTENT));
    const RunResult run = upload(work_ / "one.txt", "one.txt");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    httplib::Client client("127.0.0.1", LOCAL_PORT);
    const std::string content = API_BASE + "/models/" + MODEL + "/files/content?path=%2Fone.txt";
    // The quotes are part of an ETag's value. The string must outlive the cases below, because one
    // of them keeps a pointer into it.
    const std::string tag = std::string("\"") + CONTENT_MD5 + "\"";
    struct Case {
        const char* if_range;
        int status;
        std::string body;
    };
    for (const Case& c : {Case{"", 206, "efghij"}, Case{tag.c_str(), 206, "efghij"},
                          Case{"\"another-version\"", 200, std::string(CONTENT)}}) {
        SCOPED_TRACE(c.if_range);
        auto headers = key();
        headers.emplace("Range", "bytes=4-");
        // An empty entry stands for a request without the header, where the range is honoured
        // unconditionally.
        if (*c.if_range != '\0') headers.emplace("If-Range", c.if_range);
        const auto result = client.Get(content.c_str(), headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        // The tag is expected on partial and whole answers alike, so a client can name the version
        // when it resumes.
        EXPECT_EQ(result->get_header_value("ETag"), tag);
    }
}

// Bytes the service serves altered are refused against the listed hash and
// kept aside; the rerun fetches that file afresh, and the next one fetches
// nothing: every target is already right.
TEST_F(LocalServiceRoundTrip, AlteredBytesAreRefusedTheRerunFetchesThemAfreshAndTheNextKeepsEveryFile) {
    PortLock lock(LOCAL_PORT);
    {
        // The inner scope ends this service and frees the port before the faulty one starts on the
        // same data.
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        const RunResult run = upload(source_, "/");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    auto service = start({"--fault-alter-content"});
    ASSERT_TRUE(service->ready()) << service->log();
    RunResult run = tarvik({"models", "download", MODEL, "-o", "out"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("do not match the listed hash"), std::string::npos) << run.err;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::recursive_directory_iterator(work_ / "out")) {
        if (entry.path().extension() == ".mismatch") aside.push_back(entry.path());
    }
    // Several files were uploaded but just one is set aside, so the switch alters a single answer.
    // The rerun below relies on that, as it uses the same process.
    ASSERT_EQ(aside.size(), 1u);
    // Stripping the last extension turns "model.bin.mismatch" into "model.bin", the target that
    // must not exist. A copy is used because replace_extension changes the path in place.
    EXPECT_FALSE(fs::exists(fs::path(aside[0]).replace_extension()));

    run = tarvik({"models", "download", MODEL, "-o", "out"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& [path, content] : files_) EXPECT_TRUE(read_file(work_ / "out" / MODEL / path) == content) << path;

    run = tarvik({"models", "download", MODEL, "-o", "out"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The trace would show any request for content, so its absence proves that the files on disk
    // were enough.
    EXPECT_EQ(run.out.find("/files/content"), std::string::npos) << run.out;
    for (const auto& entry : files_) {
        EXPECT_NE(run.out.find("保留: /" + entry.first + " -> "), std::string::npos) << entry.first << "\n" << run.out;
    }
}

// A listing without hashes leaves a download nothing to check: bytes the
// service alters are taken as served (the benchmarks' unchecked rows rely
// on this switch).
TEST_F(LocalServiceRoundTrip, ListingWithoutHashesLeavesNothingToCheck) {
    PortLock lock(LOCAL_PORT);
    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        const RunResult run = upload(source_, "/");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    // Both switches are needed: one alters the bytes, the other removes the hash that would reveal
    // it.
    auto service = start({"--fault-list-without-hash", "--fault-alter-content"});
    ASSERT_TRUE(service->ready()) << service->log();
    const RunResult run = tarvik({"models", "download", MODEL, "-o", "out"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    int altered = 0;
    for (const auto& [path, content] : files_) {
        const std::string got = read_file(work_ / "out" / MODEL / path);
        // Altered content keeps its length, so a size check could not have caught it either.
        ASSERT_EQ(got.size(), content.size()) << path;
        if (got != content) ++altered;
    }
    // Exactly one difference proves that the fault did strike; with none, the successful run above
    // would show nothing about unchecked downloads.
    EXPECT_EQ(altered, 1);
    EXPECT_EQ(run.out.find("mismatch"), std::string::npos) << run.out;
}

#else

// Stands in when the service is not part of the build, so the suite is reported as skipped instead
// of silently absent. It can share the fixture's name because only one branch is compiled.
TEST(LocalServiceRoundTrip, NeedsTheLocalServiceBuilt) { GTEST_SKIP() << "tarvik-local-service is not built"; }

#endif

}  // namespace
