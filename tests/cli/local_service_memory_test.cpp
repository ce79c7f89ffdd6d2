// The local service under repeated work: rounds of re-uploading (every file
// reused) and downloading the same small files store nothing new, so they
// must not make the service hold more memory; completed upload sessions are
// forgotten, while an open one answers as it did, also after a restart.
// The service is a child process on 127.0.0.1:8585, stopped on every way out.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/local_service.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using Json = nlohmann::ordered_json;

namespace {

#ifdef TARVIK_LOCAL_SERVICE

using testing_support::API_BASE;
using testing_support::TEST_API_KEY;
constexpr int PORT = testing_support::LOCAL_PORT;
constexpr const char* MODEL = "memory-model";
// The service's worker threads, named on its command line so that the test
// can have every one of them serve before it measures.
constexpr int WORKERS = 64;

// Under AddressSanitizer the service's freed memory waits in a quarantine of
// up to 256 MiB, so its RSS says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_TELLS_WHAT_IS_HELD = false;
#else
constexpr bool RSS_TELLS_WHAT_IS_HELD = true;
#endif

// The built service with the test's model, not logging requests. An idle
// connection keeps its worker for as long as the test needs it held.
class ServiceProcess : public LocalServiceProcess {
public:
    ServiceProcess(const fs::path& data_dir, const fs::path& log)
        : LocalServiceProcess(TARVIK_LOCAL_SERVICE, data_dir, log, PORT, TEST_API_KEY,
                              {"--create-model", MODEL, "--quiet", "--threads", std::to_string(WORKERS),
                               "--keep-alive-timeout", "3600"}) {}
};

struct SmallFile {
    std::string path;
    std::string content;
    std::string md5;
};

std::vector<SmallFile> small_files(size_t count, size_t size) {
    std::vector<SmallFile> files(count);
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        files[i].path = "dir" + std::to_string(i % 16) + "/file-" + std::to_string(i) + ".bin";
        files[i].content.resize(size);
        for (char& c : files[i].content) {
            state = state * 1103515245U + 12345U;
            c = static_cast<char>(state >> 24);
        }
        files[i].md5 = reference_md5(files[i].content);
    }
    return files;
}

std::string query_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '/') {
            out += "%2F";
        } else {
            out += c;  // the test's paths hold nothing else that needs escaping
        }
    }
    return out;
}

// A member of an answer; null when the answer is no object or lacks it.
Json member(const Json& json, const char* name) {
    return json.is_object() && json.contains(name) ? json[name] : Json();
}

Json data_of(const httplib::Result& result) {
    if (!result || result->status != 200) return Json();
    const Json envelope = Json::parse(result->body, nullptr, false);
    if (!envelope.is_object() || envelope.value("code", 1) != 0) return Json();
    return envelope["data"];
}

// The requests a client makes, each command on a connection of its own.
class Client {
public:
    explicit Client(const std::vector<SmallFile>& files) : files_(files) {}

    /// One upload of every file; returns the session's id, empty on failure.
    std::string upload() {
        httplib::Client client("127.0.0.1", PORT);
        client.set_tcp_nodelay(true);  // headers and body go out in separate writes
        client.set_read_timeout(120);  // completion syncs every new file to disk
        Json declared = Json::array();
        for (const SmallFile& file : files_) {
            declared.push_back({{"path", "/" + file.path}, {"size", file.content.size()}, {"contentHash", file.md5}});
        }
        const Json request = {{"modelName", MODEL}, {"chunkSize", 1048576}, {"files", declared}};
        const Json plan = data_of(client.Post((API_BASE + "/upload-sessions").c_str(), key(), request.dump(),
                                              "application/json"));
        if (!plan.is_object()) return "";
        const std::string id = plan.value("sessionId", "");
        for (size_t i = 0; i < files_.size(); ++i) {
            const Json entry = i < member(plan, "files").size() ? plan["files"][i] : Json::object();
            if (entry.value("action", "") != "upload") continue;
            const std::string target = API_BASE + "/upload-sessions/" + id + "/files/" +
                                       entry.value("fileId", "") + "/parts/1";
            if (data_of(client.Put(target.c_str(), key(), files_[i].content, "application/octet-stream")).is_null()) {
                return "";
            }
        }
        const Json done = data_of(client.Post((API_BASE + "/upload-sessions/" + id + "/complete").c_str(),
                                              key(), "{}", "application/json"));
        return done.is_object() && done.value("status", "") == "completed" ? id : "";
    }

    /// The listing and then every file; true when every byte came back.
    bool download() {
        httplib::Client client("127.0.0.1", PORT);
        const Json listed =
            data_of(client.Get((API_BASE + "/models/" + MODEL + "/files?path=").c_str(), key()));
        if (!listed.is_array() || listed.size() != files_.size()) return false;
        for (const SmallFile& file : files_) {
            const auto result = client.Get(
                (API_BASE + "/models/" + MODEL + "/files/content?path=" + query_escaped(file.path)).c_str(),
                key());
            if (!result || result->status != 200 || result->body != file.content) return false;
        }
        return true;
    }

    /// Has every worker of the service answer one request: each connection
    /// stays open, holding its worker, until all have been answered.
    bool every_worker_once() {
        std::vector<std::unique_ptr<httplib::Client>> held;
        for (int i = 0; i < WORKERS; ++i) {
            held.push_back(std::make_unique<httplib::Client>("127.0.0.1", PORT));
            held.back()->set_keep_alive(true);
            const auto result = held.back()->Get((API_BASE + "/models").c_str(), key());
            if (!result || result->status != 200) return false;
        }
        return true;
    }

    Json get(const std::string& target) {
        httplib::Client client("127.0.0.1", PORT);
        const auto result = client.Get((API_BASE + target).c_str(), key());
        return result ? Json::parse(result->body, nullptr, false) : Json();
    }

    Json post(const std::string& target) {
        httplib::Client client("127.0.0.1", PORT);
        const auto result = client.Post((API_BASE + target).c_str(), key(), "{}", "application/json");
        return result ? Json::parse(result->body, nullptr, false) : Json();
    }

private:
    static httplib::Headers key() { return {{"apikey", TEST_API_KEY}}; }
    const std::vector<SmallFile>& files_;
};

class LocalServiceMemory : public ::testing::Test {
protected:
    TempDir work_;
    // The first upload syncs 400 files; a busy disk, not memory, would set
    // the pace.
    TempDir storage_{memory_backed_tmp()};
    fs::path data_ = storage_ / "data";
    fs::path log_ = work_ / "service.log";
};

TEST_F(LocalServiceMemory, ReusedUploadsAndDownloadsOfTheSameFilesKeepThePeakFlat) {
    PortLock lock(PORT);
    ServiceProcess service(data_, log_);
    ASSERT_TRUE(service.ready()) << service.log();
    const std::vector<SmallFile> files = small_files(400, 1024);
    Client client(files);

    // The first upload stores the files. Every worker then serves once, so
    // that no thread starts (with its stack and its allocator arena) during
    // the measured rounds: what grows after that is what the service keeps.
    // The warm-up rounds let the allocator settle.
    ASSERT_FALSE(client.upload().empty()) << service.log();
    ASSERT_TRUE(client.every_worker_once()) << service.log();
    const auto round = [&](int n) {
        ASSERT_FALSE(client.upload().empty()) << "round " << n << "\n" << service.log();
        ASSERT_TRUE(client.download()) << "round " << n << "\n" << service.log();
    };
    const int warm_up_rounds = RSS_TELLS_WHAT_IS_HELD ? 4 : 1;
    for (int n = 0; n < warm_up_rounds; ++n) ASSERT_NO_FATAL_FAILURE(round(n));
    const long warm = service.peak_rss_kib();
    ASSERT_GT(warm, 0);

    // About 5,000 requests that store nothing: the peak stays where it was.
    if (!RSS_TELLS_WHAT_IS_HELD) GTEST_SKIP() << "the warm-up rounds passed; RSS is not measured under AddressSanitizer";
    for (int n = warm_up_rounds; n < warm_up_rounds + 12; ++n) ASSERT_NO_FATAL_FAILURE(round(n));
    const long grown = service.peak_rss_kib() - warm;
    std::printf("peak RSS after warm-up %ld KiB, grown by %ld KiB over 12 rounds\n", warm, grown);
    EXPECT_LT(grown, 8 * 1024) << "the peak RSS grew from " << warm << " KiB by " << grown << " KiB";
}

TEST_F(LocalServiceMemory, CompletedSessionsAreForgottenWhileOpenOnesAnswerAsBeforeAfterARestart) {
    PortLock lock(PORT);
    const std::vector<SmallFile> files = small_files(3, 100);
    Json open_view;
    std::string first;
    std::string open;
    {
        ServiceProcess service(data_, log_);
        ASSERT_TRUE(service.ready()) << service.log();
        Client client(files);
        first = client.upload();
        ASSERT_FALSE(first.empty()) << service.log();

        // Nothing of a completed session is kept: what a later upload reuses
        // lives in the file records.
        const Json view = client.get("/upload-sessions/" + first);
        EXPECT_EQ(member(view, "code"), 1) << view.dump();
        EXPECT_NE(member(view, "message").get<std::string>().find("上传会话不存在"), std::string::npos) << view.dump();
        const Json again = client.post("/upload-sessions/" + first + "/complete");
        EXPECT_EQ(member(again, "code"), 1) << again.dump();

        // A session left open, with one of its files changed.
        std::vector<SmallFile> changed = files;
        changed[0].content = "changed";
        changed[0].md5 = reference_md5(changed[0].content);
        Json declared = Json::array();
        for (const SmallFile& file : changed) {
            declared.push_back({{"path", "/" + file.path}, {"size", file.content.size()}, {"contentHash", file.md5}});
        }
        httplib::Client raw("127.0.0.1", PORT);
        const Json plan = data_of(raw.Post((API_BASE + "/upload-sessions").c_str(), {{"apikey", TEST_API_KEY}},
                                           Json({{"modelName", MODEL}, {"chunkSize", 4}, {"files", declared}}).dump(),
                                           "application/json"));
        ASSERT_TRUE(plan.is_object());
        open = plan.value("sessionId", "");
        const auto part = raw.Put((API_BASE + "/upload-sessions/" + open + "/files/1/parts/1").c_str(),
                                  {{"apikey", TEST_API_KEY}}, std::string("chan"), "application/octet-stream");
        ASSERT_EQ(member(data_of(part), "size"), 4);
        open_view = client.get("/upload-sessions/" + open);
        EXPECT_EQ(open_view["data"]["status"], "open");
        EXPECT_EQ(open_view["data"]["files"][0]["uploadedParts"], Json::array({1}));
    }

    ServiceProcess service(data_, log_);
    ASSERT_TRUE(service.ready()) << service.log();
    Client client(files);
    EXPECT_EQ(member(client.get("/upload-sessions/" + first), "code"), 1);
    EXPECT_EQ(client.get("/upload-sessions/" + open), open_view);

    // The open session takes its last part and completes after the restart.
    httplib::Client raw("127.0.0.1", PORT);
    const auto part = raw.Put((API_BASE + "/upload-sessions/" + open + "/files/1/parts/2").c_str(),
                              {{"apikey", TEST_API_KEY}}, std::string("ged"), "application/octet-stream");
    ASSERT_EQ(member(data_of(part), "size"), 3) << (part ? part->body : "no answer");
    const Json completed = client.post("/upload-sessions/" + open + "/complete");
    ASSERT_EQ(member(completed, "code"), 0) << completed.dump();
    EXPECT_EQ(completed["data"]["uploadedCount"], 1);
    EXPECT_EQ(completed["data"]["reusedCount"], 2);
    const auto content = raw.Get((API_BASE + "/models/" + MODEL + "/files/content?path=" +
                                  query_escaped(files[0].path)).c_str(),
                                 {{"apikey", TEST_API_KEY}});
    ASSERT_TRUE(content);
    EXPECT_EQ(content->body, "changed");

    // Unknown sessions are refused as before.
    const Json unknown = client.get("/upload-sessions/0123456789abcdef");
    EXPECT_EQ(member(unknown, "code"), 1) << unknown.dump();
    const Json hostile = client.get("/upload-sessions/..%2Fstate");
    EXPECT_EQ(member(hostile, "code"), 1) << hostile.dump();
}

#endif  // TARVIK_LOCAL_SERVICE

}  // namespace
