// models download checks what it fetched against the hash the listing gives:
// bytes that do not match never become the target and are kept aside, a
// rerun keeps targets that are already right, and a resume names the
// version it continues so that two versions are never spliced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "support/unprivileged.hpp"

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string LIST_PATH = api_path("/models/m/files");
const std::string CONTENT_PATH = api_path("/models/m/files/content");

std::string bytes_of(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed * 13 + i / 253) & 0xFF);
    return out;
}

std::string altered(std::string bytes) {
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    return bytes;
}

/// The whole body, or a 206 from the asked offset; `tag` as its ETag.
RawReply content_answer(const RawRequest& request, const std::string& bytes, const std::string& tag = "") {
    std::vector<std::string> headers;
    if (!tag.empty()) headers.push_back("ETag: " + tag);
    const std::string range = request.header("Range");
    if (range.empty()) return {{raw_answer("200 OK", headers, bytes, bytes.size())}};
    const size_t start = std::stoull(range.substr(6));
    const size_t dash = range.find('-');
    const size_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : bytes.size() - 1;
    headers.push_back(fmt::format("Content-Range: bytes {}-{}/{}", start, last, bytes.size()));
    return {{raw_answer("206 Partial Content", headers, bytes.substr(start, last - start + 1), last - start + 1)}};
}

// An entity tag of `length` times `c`, in its quotes.
std::string quoted_tag(size_t length, char c) {
    std::string tag(length + 2, c);
    tag.front() = tag.back() = '"';
    return tag;
}

class VerifiedDownloads : public ::testing::Test {
protected:
    VerifiedDownloads() : lock_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    void serve(Json listing, std::function<RawReply(const RawRequest&)> content) {
        server_.reset();
        server_ = std::make_unique<RawServer>(LOCAL_PORT, [listing, content](const RawRequest& request) {
            if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
            if (request.path() == CONTENT_PATH) return content(request);
            return RawReply{{raw_answer("404 Not Found", {}, "", 0)}};
        });
    }

    RunResult download(const std::string& jobs = "1") {
        RunOptions options;
        options.home = home_.path();
        options.cwd = dir_.path();
        options.env["TARVIK_JOBS"] = jobs;
        return run_tarvik({"models", "download", "m", "-o", "out", "--debug", "local"}, options);
    }

    std::vector<RawRequest> content_requests() const {
        std::vector<RawRequest> found;
        for (const RawRequest& request : server_->requests()) {
            if (request.path() == CONTENT_PATH) found.push_back(request);
        }
        return found;
    }

    fs::path out(const std::string& name) const { return dir_.path() / "out" / "m" / name; }

    PortLock lock_;
    TempDir home_;
    TempDir dir_;
    std::unique_ptr<RawServer> server_;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Two files, so the targets are under out/m; a.bin is the one each case is about.
Json listing_of(const std::string& a_hash, size_t a_size, const std::string& b) {
    return Json::array({{{"filePath", "/a.bin"}, {"fileSize", a_size}, {"contentHash", a_hash}},
                        {{"filePath", "/b.txt"}, {"fileSize", b.size()}, {"contentHash", reference_md5(b)}}});
}

TEST_F(VerifiedDownloads, BytesThatDoNotMatchTheListedHashNeverBecomeTheTargetAndAreKeptAside) {
    const std::string right = bytes_of(3 * 1048576 + 77, 1);
    const std::string b = "second file\n";
    struct Case {
        const char* name;
        std::string partial;  // a.bin.part before the run; "-" for none
        std::string served;   // what the service sends for a.bin
        std::string listed;   // the listed hash
        int status;
        size_t requests;      // content requests for a.bin
    };
    const std::vector<Case> cases = {
        {"matching bytes", "-", right, reference_md5(right), 0, 1},
        {"matching bytes after a resume", right.substr(0, 1048576), right, reference_md5(right), 0, 1},
        {"hash in capitals", "-", right, [&] { std::string h = reference_md5(right); for (char& c : h) c = static_cast<char>(std::toupper(c)); return h; }(), 0, 1},
        {"one byte altered", "-", altered(right), reference_md5(right), 1, 1},
        {"a resume onto bytes of another version", altered(right.substr(0, 1048576)), right, reference_md5(right), 1, 1},
        {"a complete partial file of other bytes", altered(right), right, reference_md5(right), 1, 0},
        // Not an MD5: nothing is checked, as without a hash.
        {"a listed hash that is no MD5", "-", altered(right), "not-a-hash", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "out");
        write_file(out("a.bin"), "the old target\n");
        if (c.partial != "-") write_file(out("a.bin.part"), c.partial);
        const std::string served = c.served;
        serve(listing_of(c.listed, right.size(), b), [&, served](const RawRequest& request) {
            return content_answer(request, request.query_value("path") == "/a.bin" ? served : b);
        });
        const RunResult result = download();
        ASSERT_EQ(result.status, c.status) << result.err;
        size_t for_a = 0;
        for (const RawRequest& request : content_requests()) for_a += request.query_value("path") == "/a.bin";
        EXPECT_EQ(for_a, c.requests);
        EXPECT_FALSE(fs::exists(out("a.bin.part")));
        if (c.status == 0) {
            EXPECT_EQ(read_file(out("a.bin")), c.listed == "not-a-hash" ? served : right);
            EXPECT_FALSE(fs::exists(out("a.bin.mismatch")));
            continue;
        }
        // The old target stays; the bytes fetched are all kept aside.
        EXPECT_EQ(read_file(out("a.bin")), "the old target\n");
        const std::string kept = read_file(out("a.bin.mismatch"));
        EXPECT_EQ(kept.size(), right.size());
        EXPECT_NE(reference_md5(kept), reference_md5(right));
        EXPECT_NE(result.err.find("'/a.bin'"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(reference_md5(right)), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(reference_md5(kept)), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("fetch the file afresh"), std::string::npos) << result.err;
    }
}

// A listed hash that is not an MD5 cannot check the file: it is fetched as
// without a hash, and a line of its own says so, once; no hash (absent, or
// empty text) says nothing.
TEST_F(VerifiedDownloads, AListedHashThatIsNoMd5IsReportedOnALineOfItsOwn) {
    const std::string a = bytes_of(1048576 + 3, 3);
    const std::string b = "second file\n";
    const std::string md5 = reference_md5(a);
    const std::string said = "未校验 / not checked: /a.bin: 列出的 contentHash 不是 MD5 / the listed contentHash is not an MD5: ";
    const struct {
        const char* name;
        std::optional<Json> hash;  // absent: no member
        std::string shown;         // empty: no line
    } cases[] = {
        {"31 hex digits", Json(md5.substr(1)), fmt::format("\"{}\"", md5.substr(1))},
        {"33 hex digits", Json(md5 + "0"), fmt::format("\"{}0\"", md5)},
        {"not hex", Json(fmt::format("g{}", md5.substr(1))), fmt::format("\"g{}\"", md5.substr(1))},
        {"another digest", Json(std::string(64, 'a')), fmt::format("\"{}\"", std::string(64, 'a'))},
        {"longer than a line", Json(std::string(100, 'b')), fmt::format("\"{}…", std::string(79, 'b'))},
        {"null", Json(nullptr), "null"},
        {"a number", Json(12345), "12345"},
        {"an object", Json{{"md5", md5}}, "{\"md5\":\"" + md5 + "\"}"},
        {"markup and a line break", Json("[red]x\ny"), "\"[red]x\\ny\""},
        {"absent", std::nullopt, ""},
        {"empty", Json(""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "out");
        Json first{{"filePath", "/a.bin"}, {"fileSize", a.size()}};
        if (c.hash) first["contentHash"] = *c.hash;
        serve(Json::array({first, {{"filePath", "/b.txt"}, {"fileSize", b.size()}, {"contentHash", reference_md5(b)}}}),
              [&](const RawRequest& request) {
                  return content_answer(request, request.query_value("path") == "/a.bin" ? a : b);
              });
        const RunResult result = download();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(read_file(out("a.bin")) == a);
        EXPECT_EQ(count_of(result.out, "not checked"), c.shown.empty() ? 0u : 1u) << result.out;
        if (!c.shown.empty()) {
            EXPECT_NE(result.out.find(said + c.shown + "\n"), std::string::npos) << result.out;
        }
    }
}

// A big file comes in segments with several jobs: the check covers the
// joined file, whatever order its segments arrived in.
TEST_F(VerifiedDownloads, ABigFileInSegmentsIsCheckedAsAWhole) {
    const std::string right = bytes_of(80 * 1048576, 5);
    const std::string b = "second file\n";
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "one byte altered" : "matching");
        fs::remove_all(dir_.path() / "out");
        const std::string served = damaged ? altered(right) : right;
        serve(listing_of(reference_md5(right), right.size(), b), [&](const RawRequest& request) {
            return content_answer(request, request.query_value("path") == "/a.bin" ? served : b);
        });
        const RunResult result = download("4");
        ASSERT_EQ(result.status, damaged ? 1 : 0) << result.err;
        EXPECT_GT(content_requests().size(), 2u);  // in segments
        EXPECT_EQ(fs::exists(out("a.bin")), !damaged);
        EXPECT_EQ(fs::exists(out("a.bin.mismatch")), damaged);
        EXPECT_TRUE(read_file(out(damaged ? "a.bin.mismatch" : "a.bin")) == served);
        for (const auto& entry : fs::directory_iterator(dir_.path() / "out" / "m")) {
            EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(VerifiedDownloads, ARerunLeavesTargetsThatAreAlreadyRightUntouched) {
    const std::string a = bytes_of(2 * 1048576 + 5, 2);
    const std::string b = "second file\n";
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("jobs " + jobs);
        fs::remove_all(dir_.path() / "out");
        write_file(out("a.bin"), a);                       // right
        write_file(out("b.txt"), std::string(b.size(), 'x'));  // right size, other bytes
        const auto a_time = fs::last_write_time(out("a.bin"));
        serve(listing_of(reference_md5(a), a.size(), b), [&](const RawRequest& request) {
            return content_answer(request, request.query_value("path") == "/a.bin" ? a : b);
        });
        const RunResult result = download(jobs);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<RawRequest> requests = content_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query_value("path"), "/b.txt");
        EXPECT_EQ(fs::last_write_time(out("a.bin")), a_time);
        EXPECT_EQ(read_file(out("a.bin")), a);
        EXPECT_EQ(read_file(out("b.txt")), b);
        EXPECT_NE(result.out.find("保留: /a.bin -> out/m/a.bin\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("下载: /a.bin"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("下载: /b.txt -> out/m/b.txt\n"), std::string::npos) << result.out;
    }
}

// The version the partial file holds is named in every later ranged
// request; the service answers another version with the whole file.
TEST_F(VerifiedDownloads, AResumeNamesTheVersionItContinuesAndStartsOverOnAnother) {
    const fs::path probe = dir_.path() / "probe";
    write_file(probe, "");
    if (::setxattr(probe.c_str(), "user.tarvik.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no extended attributes here";

    const std::string v1 = bytes_of(3 * 1048576, 3);
    const std::string v2 = bytes_of(3 * 1048576, 4);
    const Json listing = Json::array({{{"filePath", "/a.bin"}, {"fileSize", v1.size()}}});
    // A tag of any length names the version: one longer than a small
    // buffer must come back whole, or the rerun resumes unchecked.
    const std::vector<std::pair<std::string, std::string>> versions = {
        {"\"v1\"", "\"v2\""},
        {quoted_tag(600, '1'), quoted_tag(600, '2')},
    };
    for (size_t i = 0; i < versions.size(); ++i) {
        const std::string& tag1 = versions[i].first;
        const std::string& tag2 = versions[i].second;
        SCOPED_TRACE(tag1.size());
        const std::string folder = "out" + std::to_string(i) + "/";
        // Version 1, cut after its first 2 MiB and a bit.
        serve(listing, [&](const RawRequest&) {
            return RawReply{{raw_answer("200 OK", {"ETag: " + tag1}, v1.substr(0, 2 * 1048576 + 1000), v1.size())}, 0,
                            true};
        });
        RunOptions options;
        options.home = home_.path();
        options.cwd = dir_.path();
        RunResult cut = run_tarvik({"models", "download", "m", "a.bin", "-o", folder, "--debug", "local"}, options);
        ASSERT_EQ(cut.status, 1) << cut.err;
        ASSERT_EQ(fs::file_size(dir_.path() / folder / "a.bin.part"), 2 * 1048576u);

        // The service now holds version 2: it honours If-Range.
        serve(listing, [&](const RawRequest& request) {
            if (request.header("If-Range") != tag2) return content_answer(RawRequest{request.method, request.target, {}, 0}, v2, tag2);
            return content_answer(request, v2, tag2);
        });
        const RunResult rerun = run_tarvik({"models", "download", "m", "a.bin", "-o", folder, "--debug", "local"}, options);
        ASSERT_EQ(rerun.status, 0) << rerun.err;
        const std::vector<RawRequest> requests = content_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Range"), "bytes=2097152-");
        EXPECT_EQ(requests[0].header("If-Range"), tag1);
        EXPECT_TRUE(read_file(dir_.path() / folder / "a.bin") == v2) << "two versions spliced";
    }
}

// Two runs into one output folder: the second meets the partial file the
// first is writing, fails at once naming it, and the first ends with the
// right file, never a spliced one.
TEST_F(VerifiedDownloads, ASecondRunIntoTheSameFolderNeverWritesTheFileTheFirstIsWriting) {
    const std::string bytes = bytes_of(3 * 1048576 + 11, 6);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> answers = 0;
    serve(Json::array({{{"filePath", "/a.bin"}, {"fileSize", bytes.size()}}}), [&](const RawRequest& request) {
        if (answers++ > 0) return content_answer(request, bytes);
        // The first run gets 2 MiB and a bit, then waits for the test.
        const std::string whole = raw_answer("200 OK", {}, bytes, bytes.size());
        const size_t split = whole.size() - bytes.size() + 2 * 1048576 + 100;
        RawReply reply{{whole.substr(0, split), whole.substr(split)}};
        reply.before_last_write = [released] { released.wait(); };
        return reply;
    });
    RunOptions options;
    options.home = home_.path();
    options.cwd = dir_.path();
    const std::vector<std::string> args = {"models", "download", "m", "a.bin", "-o", "out/", "--debug", "local"};
    auto first = std::async(std::launch::async, [&] { return run_tarvik(args, options); });
    const fs::path partial = dir_.path() / "out" / "a.bin.part";
    // The first run has its partial file once it holds 2 whole MiB.
    while (!fs::exists(partial) || fs::file_size(partial) < 2 * 1048576) {
        ASSERT_NE(first.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << first.get().err;
    }
    const RunResult second = run_tarvik(args, options);
    release.set_value();
    const RunResult done = first.get();
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("'out/a.bin.part' is being written by another tarvik run"), std::string::npos)
        << second.err;
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(read_file(dir_.path() / "out" / "a.bin") == bytes);
    EXPECT_FALSE(fs::exists(partial));
}

// A partial file that turns up in a folder this run made is another run's:
// it is refused by name and left as it is, never appended to (no listed
// hash would catch bytes spliced onto it).
TEST_F(VerifiedDownloads, APartialFileAnotherRunMakesInAFolderThisRunMadeIsNeverAppendedTo) {
    const std::string a = bytes_of(4000, 1);
    const std::string b = bytes_of(5000, 2);
    serve(Json::array({{{"filePath", "/a.bin"}, {"fileSize", a.size()}}, {{"filePath", "/b.bin"}, {"fileSize", b.size()}}}),
          [&](const RawRequest& request) {
              if (request.query_value("path") == "/b.bin") return content_answer(request, b);
              // While a.bin is asked for, another run starts on b.bin.
              fs::create_directories(out(""));
              write_file(out("b.bin.part"), "XYZ");
              return content_answer(request, a);
          });
    const RunResult result = download("1");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("b.bin.part' is being written by another tarvik run"), std::string::npos) << result.err;
    EXPECT_TRUE(read_file(out("a.bin")) == a);
    EXPECT_EQ(read_file(out("b.bin.part")), "XYZ");
    EXPECT_FALSE(fs::exists(out("b.bin")));
}

// A partial file its user may write but not read (mode 0200) is locked,
// resumed and renamed as any other. With a listed hash the bytes already in
// it must be read to be checked: the failure names the file and nothing is
// fetched. Run as an ordinary user: root may read anything.
TEST_F(VerifiedDownloads, APartialFileTheUserMayWriteButNotReadIsResumedWhereNothingNeedsReadingIt) {
    const std::string bytes = bytes_of(3 * 1048576 + 5, 8);
    const size_t held = 1048576;
    struct Case {
        const char* name;
        bool hash_listed;
        int status;
        std::vector<std::string> ranges;  // of the content requests
    };
    const std::vector<Case> cases = {
        {"no listed hash: resumed from its length", false, 0, {"bytes=1048576-"}},
        {"a listed hash: the bytes already there cannot be checked", true, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path home = base.path() / "home";
        const fs::path model = base.path() / "out" / "m";
        write_server_conf(home, TEST_SERVER_CONF);
        write_file(model / "a.bin.part", bytes.substr(0, held));
        for (const fs::path& path : {home, home / ".ZAVR", home / ".ZAVR" / "server.conf", model.parent_path(), model,
                                     model / "a.bin.part"}) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
        }
        ::chmod(base.path().c_str(), 0755);
        ::chmod((model / "a.bin.part").c_str(), 0200);
        Json listing = Json::array({{{"filePath", "/a.bin"}, {"fileSize", bytes.size()}}});
        if (c.hash_listed) listing[0]["contentHash"] = reference_md5(bytes);
        serve(listing, [&](const RawRequest& request) { return content_answer(request, bytes); });

        const RunResult result = run_binary_unprivileged(
            {"models", "download", "m", "-o", (base.path() / "out").string(), "--debug", "local"},
            {"HOME=" + home.string()});
        if (result.status == 126) GTEST_SKIP() << "cannot drop privileges here";
        ASSERT_EQ(result.status, c.status) << result.err;
        std::vector<std::string> ranges;
        for (const RawRequest& request : content_requests()) ranges.push_back(request.header("Range"));
        EXPECT_EQ(ranges, c.ranges);
        if (c.status == 0) {
            EXPECT_TRUE(read_file(model / "a.bin") == bytes);
            EXPECT_FALSE(fs::exists(model / "a.bin.part"));
        } else {
            EXPECT_NE(result.err.find("FileSystemError"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find((model / "a.bin.part").string()), std::string::npos) << result.err;
            EXPECT_TRUE(read_file(model / "a.bin.part") == bytes.substr(0, held));
            EXPECT_FALSE(fs::exists(model / "a.bin"));
        }
    }
}

}  // namespace
