// models download against services that answer oddly or with hostile bytes,
// and output folders with planted links: the user's files are never
// corrupted, truncated, destroyed or written outside the chosen folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The handler in serve() compares request paths with these two for equality and answers 404 to
// anything else. The model name m is repeated in download() and in the out/m folders the tests
// look into, so all of these have to change together.
const std::string LIST_PATH = api_path("/models/m/files");
const std::string CONTENT_PATH = api_path("/models/m/files/content");

// Each byte depends on its position and on the seed. With seed 1, byte 0 is 7 and byte 256 is 8.
// Without the i / 251 term the bytes would repeat every 256 positions, and data put at an offset
// wrong by a multiple of 256, such as one MiB, would go unnoticed. Two small seeds give bytes that
// differ at every position, because seed * 7 shifts them all by the same amount.
std::string pattern_bytes(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return out;
}

/// A correct answer to a content request: the whole file, or a 206 from the
/// requested offset.
RawReply honest_content(const RawRequest& request, const std::string& bytes) {
    // A request without the header is a fresh start and gets the whole file with status 200.
    const std::string range = request.header("Range");
    if (range.empty()) return {{raw_answer("200 OK", {}, bytes, bytes.size())}};
    // Skips the six characters of "bytes=" and reads digits up to the dash, so "bytes=1048576-"
    // gives 1048576. An end position after the dash would be ignored, and a value without digits
    // would throw.
    const size_t start = std::stoull(range.substr(6));
    // An offset equal to the size is already past the end, since the last byte of a 3000000 byte
    // file has offset 2999999. The 416 still names the total size, which lets the client see that
    // its partial file is complete.
    if (start >= bytes.size()) {
        return {{raw_answer("416 Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(bytes.size())},
                            "", 0)}};
    }
    const std::string rest = bytes.substr(start);
    // The end in Content-Range is inclusive, hence the size minus one. Resuming a 3000000 byte
    // file at 1048576 gives "bytes 1048576-2999999/3000000" and a body of 1951424 bytes.
    return {{raw_answer("206 Partial Content",
                        {"Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(bytes.size() - 1) +
                         "/" + std::to_string(bytes.size())},
                        rest, rest.size())}};
}

/// Size and MD5: failures name what differs without dumping binary bytes.
std::string digest(const std::string& bytes) { return std::to_string(bytes.size()) + " B " + reference_md5(bytes); }
std::string file_digest(const fs::path& path) { return digest(read_file(path)); }

// Each test first sets up answers with serve() or serve_files(), then runs the real program with
// download(), and last compares the files on disk by size and MD5. A later serve() in the same
// test replaces the server but leaves the folders alone, so tests that loop over cases empty the
// output folder themselves.
class DownloadIntegrity : public ::testing::Test {
protected:
    DownloadIntegrity() : lock_(LOCAL_PORT) { write_server_conf(home_.path(), TEST_SERVER_CONF); }

    /// Serves the listing and answers content requests with `content`.
    void serve(Json listing, std::function<RawReply(const RawRequest&)> content) {
        // The old server has to be gone before the new one is built, because both use the same
        // port. The assignment alone would destroy the old one only after make_unique had already
        // constructed the new one.
        server_.reset();
        // The listing and the callback are copied into the handler, as it runs long after this
        // call has returned. Whatever a test's callback captures by reference must stay alive for
        // as long as requests can arrive.
        server_ = std::make_unique<RawServer>(LOCAL_PORT, [listing, content](const RawRequest& request) {
            if (request.path() == LIST_PATH) return RawReply{{raw_json_answer(listing.dump())}};
            if (request.path() == CONTENT_PATH) return content(request);
            return RawReply{{raw_answer("404 Not Found", {}, "", 0)}};
        });
    }

    /// Serves `files` (path -> bytes) honestly, listed in the given order.
    void serve_files(const std::vector<std::pair<std::string, std::string>>& files) {
        Json listing = Json::array();
        // The map is for lookup alone; the order of the listing comes from the vector. If a path
        // were given twice, it would be listed twice and both requests would get the later bytes.
        std::map<std::string, std::string> by_path;
        for (const auto& [path, bytes] : files) {
            listing.push_back({{"filePath", path}, {"fileSize", bytes.size()}});
            by_path[path] = bytes;
        }
        serve(listing, [by_path](const RawRequest& request) {
            const auto found = by_path.find(request.query_value("path"));
            if (found == by_path.end()) return RawReply{{raw_answer("404 Not Found", {}, "", 0)}};
            return honest_content(request, found->second);
        });
    }

    // The program runs inside dir_, so the relative "out" becomes dir_/out and the files of the
    // model land in dir_/out/m. A test that passes its own arguments replaces the default -o and
    // has to give the folder again.
    RunResult download(std::vector<std::string> extra = {"-o", "out"}) {
        std::vector<std::string> args{"models", "download", "m"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--debug", "local"});
        return run_tarvik(args, RunOptions{home_.path(), {}, dir_.path(), {}});
    }

    // Leaves out the listing requests, so indexes and counts in the tests refer to file contents
    // alone. serve() must have been called before, as server_ is null until then.
    std::vector<RawRequest> content_requests() const {
        std::vector<RawRequest> found;
        for (const auto& request : server_->requests()) {
            if (request.path() == CONTENT_PATH) found.push_back(request);
        }
        return found;
    }

    // The order of these members matters. The port lock is taken first and, since members are
    // destroyed in reverse, released last, after the server has gone and both folders have been
    // removed.
    PortLock lock_;
    TempDir home_;
    TempDir dir_;
    std::unique_ptr<RawServer> server_;
};

// The partial file of w.bin would normally be w.bin.part, which here is also a file of the model.
// Taking one for the other would append to the wrong bytes or rename the wrong file over w.bin,
// and the different seeds make either mistake show in the digest.
TEST_F(DownloadIntegrity, ListedFileNamedLikeAnotherFilesPartialFileIsNeverMixedUp) {
    const std::string whole = pattern_bytes(3000000, 1);
    const std::string part = pattern_bytes(1500000, 2);
    // Both orders are needed: in one, the listed w.bin.part is already on disk when w.bin is
    // fetched; in the other, it arrives after w.bin is done.
    for (const bool part_first : {false, true}) {
        SCOPED_TRACE(part_first ? "w.bin.part listed first" : "w.bin listed first");
        fs::remove_all(dir_ / "out");
        if (part_first) {
            serve_files({{"/w.bin.part", part}, {"/w.bin", whole}});
        } else {
            serve_files({{"/w.bin", whole}, {"/w.bin.part", part}});
        }
        // The first run starts from nothing. The second and third find both files complete, and
        // must not take the finished w.bin.part for an interrupted download of w.bin.
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const RunResult result = download();
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(file_digest(dir_ / "out" / "m" / "w.bin"), digest(whole));
            EXPECT_EQ(file_digest(dir_ / "out" / "m" / "w.bin.part"), digest(part));
            size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "out" / "m")) ++entries;
            EXPECT_EQ(entries, 2u) << "no partial file is left behind";
        }
    }
}

// The partial data of w.bin needs a place of its own here, since w.bin.part is a listed file. The
// test does not fix the name of that place; it checks that the next run finds the data and resumes
// from it.
TEST_F(DownloadIntegrity, InterruptedFileWhoseNameIsListedResumesFromItsOwnPartialData) {
    const std::string whole = pattern_bytes(3000000, 3);
    const std::string part = pattern_bytes(1000, 4);
    Json listing = Json::array({{{"filePath", "/w.bin"}, {"fileSize", whole.size()}},
                                {{"filePath", "/w.bin.part"}, {"fileSize", part.size()}}});
    int w_requests = 0;
    std::mutex mutex;
    serve(listing, [&](const RawRequest& request) {
        if (request.query_value("path") == "/w.bin.part") return honest_content(request, part);
        std::lock_guard<std::mutex> guard(mutex);
        // The answer declares 3000000 bytes but the connection ends after 1100000. The 51424 bytes
        // past the first MiB are expected to be dropped, so the next request starts at 1048576.
        // Later requests for w.bin get honest answers.
        if (++w_requests == 1) {
            // Cut after the first MiB and a bit: one whole piece is kept.
            return RawReply{{raw_answer("200 OK", {}, whole.substr(0, 1100000), whole.size())}, 0, true};
        }
        return honest_content(request, whole);
    });
    EXPECT_EQ(download().status, 1);
    const RunResult rerun = download();
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(file_digest(dir_ / "out" / "m" / "w.bin"), digest(whole));
    EXPECT_EQ(file_digest(dir_ / "out" / "m" / "w.bin.part"), digest(part));
    const auto requests = content_requests();
    // The three are the cut request, the resumed one and the one for w.bin.part. The first run
    // must therefore stop at the cut, without a retry or a request for the next file; otherwise
    // requests[1] would not be the resumed one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=1048576-") << "the rerun resumed where the cut left it";
}

/// One odd answer to the ranged request of a file whose partial file exists.
struct OddAnswer {
    const char* name;
    std::string partial;       // bytes already in a.bin.part
    std::string answer;        // the whole raw answer
    bool close;                // the connection ends after the answer
    int status;                // expected exit status
    std::string final_target;  // expected a.bin when status is 0
    std::string kept_partial;  // expected a.bin.part when status is 1
    const char* message;       // part of the failure message when status is 1
    std::optional<size_t> listed;  // the listed fileSize; none: null
};

TEST_F(DownloadIntegrity, OddAnswersNeverLeaveATruncatedOrEmptyFile) {
    // Two MiB and 4321 bytes, so the file does not end on a MiB boundary, and neither does the
    // partial file of 1000000 bytes.
    const std::string whole = pattern_bytes(2101473, 5);
    const std::string head = whole.substr(0, 1000000);
    // As long as head but different at every byte, so it can stand for a partial file of other
    // content or for an answer that does not belong to this file.
    const std::string other_head = pattern_bytes(1000000, 6);
    const std::string total = "/" + std::to_string(whole.size());
    // The partial file makes the client ask for the bytes from its end on. Bytes may be appended
    // only if they are known to continue it. With 1000000 bytes kept and 2101473 listed, a 200 of
    // 1101473 bytes is the rest and is appended, while one of 2101473 replaces the partial file.
    // With no size listed, the same 1101473 bytes prove nothing and are refused. A 206 that starts
    // at the right offset but stops early is a failure too, yet its bytes are kept: 1000000 plus
    // 600000 leaves 1600000.
    const std::vector<OddAnswer> cases = {
        {"empty 200 to a complete partial file", whole, raw_answer("200 OK", {}, "", 0), false, 0, whole, "", "", {}},
        {"empty 200 without a length, connection closed", whole, raw_answer("200 OK", {"Connection: close"}, "", {}),
         true, 0, whole, "", "", {}},
        {"206 with an empty body and bytes */N", whole,
         raw_answer("206 Partial Content", {"Content-Range: bytes */" + std::to_string(whole.size())}, "", 0), false,
         0, whole, "", "", {}},
        {"non-empty 200 that starts with the partial file's bytes is the whole file", head,
         raw_answer("200 OK", {}, whole, whole.size()), false, 0, whole, "", "", {}},
        {"206 ending cleanly before its declared total", head,
         raw_answer("206 Partial Content",
                    {"Content-Range: bytes 1000000-" + std::to_string(whole.size() - 1) + total, "Connection: close"},
                    whole.substr(1000000, 600000), {}),
         true, 1, "", whole.substr(0, 1600000), "declared", {}},
        {"206 capped below the total", head,
         raw_answer("206 Partial Content", {"Content-Range: bytes 1000000-1099999" + total},
                    whole.substr(1000000, 100000), 100000),
         false, 1, "", whole.substr(0, 1100000), "declared", {}},
        {"206 from the wrong offset", head,
         raw_answer("206 Partial Content", {"Content-Range: bytes 5-9" + total}, whole.substr(5, 5), 5), false, 1,
         "", head, "delete", {}},
        {"206 with an unreadable range", head,
         raw_answer("206 Partial Content", {"Content-Range: lines 1-2/3"}, "ab", 2), false, 1, "", head, "delete", {}},
        // Neither the whole file nor the range: nothing of it is appended.
        {"204 to a ranged request", head, raw_answer("204 No Content", {}, "", {}), false, 1, "", head, "status 204",
         {}},
        {"202 to a ranged request", head, raw_answer("202 Accepted", {}, "", 0), false, 1, "", head, "status 202", {}},
        {"203 with a body to a ranged request", head,
         raw_answer("203 Non-Authoritative Information", {}, whole.substr(1000000, 5000), 5000), false, 1, "", head,
         "status 203", {}},
        {"206 bytes */N that is not the partial file's length", head,
         raw_answer("206 Partial Content", {"Content-Range: bytes */" + std::to_string(whole.size())}, "", 0), false,
         1, "", head, "delete", {}},
        // A 200 to a resume is the whole file only when it provably is, the
        // rest of it only when its length says so; anything else is refused.
        {"200 with the rest, its length the listed size less the partial file's", head,
         raw_answer("200 OK", {}, whole.substr(1000000), whole.size() - 1000000), false, 0, whole, "", "",
         whole.size()},
        {"200 with the rest and no length, the size listed", head,
         raw_answer("200 OK", {"Connection: close"}, whole.substr(1000000), {}), true, 0, whole, "", "", whole.size()},
        {"200 with the whole file and no length, the size listed", head,
         raw_answer("200 OK", {"Connection: close"}, whole, {}), true, 0, whole, "", "", whole.size()},
        {"200 with the whole file of the listed size, its start unlike the partial file's", other_head,
         raw_answer("200 OK", {}, whole, whole.size()), false, 0, whole, "", "", whole.size()},
        {"200 with the rest, no size listed", head,
         raw_answer("200 OK", {}, whole.substr(1000000), whole.size() - 1000000), false, 1, "", head,
         "neither the whole file", {}},
        {"200 with the rest and no length, no size listed", head,
         raw_answer("200 OK", {"Connection: close"}, whole.substr(1000000), {}), true, 1, "", head,
         "neither the whole file", {}},
        {"200 of another length, its start unlike the partial file's", head,
         raw_answer("200 OK", {}, other_head, other_head.size()), false, 1, "", head, "neither the whole file",
         whole.size()},
        {"200 without a length that is neither the whole file nor the rest", head,
         raw_answer("200 OK", {"Connection: close"}, other_head, {}), true, 1, "", head, "neither the whole file",
         whole.size()},
        {"200 shorter than the partial file", head, raw_answer("200 OK", {}, "short", 5), false, 1, "", head,
         "neither the whole file", {}},
        {"empty 200 while a larger size is listed", head, raw_answer("200 OK", {}, "", 0), false, 1, "", head,
         "neither the whole file", whole.size()},
        // The partial file is complete only when nothing else is listed.
        {"416 at the partial file's end while a larger size is listed", head,
         raw_answer("416 Range Not Satisfiable", {"Content-Range: bytes */1000000"}, "", 0), false, 1, "", head,
         "HTTP 416", whole.size()},
        {"206 bytes */N at the partial file's end while a larger size is listed", head,
         raw_answer("206 Partial Content", {"Content-Range: bytes */1000000"}, "", 0), false, 1, "", head, "delete",
         whole.size()},
        {"416 at the partial file's end, no size listed", whole,
         raw_answer("416 Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(whole.size())}, "", 0),
         false, 0, whole, "", "", {}},
        // A 206 without Content-Range holds the bytes from the offset asked.
        {"206 without Content-Range, its length the rest of the listed size", head,
         raw_answer("206 Partial Content", {}, whole.substr(1000000), whole.size() - 1000000), false, 0, whole, "", "",
         whole.size()},
        {"206 without Content-Range, no size listed", head,
         raw_answer("206 Partial Content", {}, whole.substr(1000000), whole.size() - 1000000), false, 0, whole, "", "",
         {}},
        {"206 without Content-Range and without a length, the size listed", head,
         raw_answer("206 Partial Content", {"Connection: close"}, whole.substr(1000000), {}), true, 0, whole, "", "",
         whole.size()},
        {"206 without Content-Range of another length than the rest", head,
         raw_answer("206 Partial Content", {}, whole.substr(1000000, 5000), 5000), false, 1, "", head,
         "without a Content-Range", whole.size()},
    };
    for (const OddAnswer& odd : cases) {
        SCOPED_TRACE(odd.name);
        fs::remove_all(dir_ / "out");
        write_file(dir_ / "out" / "m" / "a.bin.part", odd.partial);
        // A null size means the listing says nothing about the length, so the client has just the
        // answer's own headers and the partial file to judge by.
        Json listing = Json::array({{{"filePath", "/a.bin"}, {"fileSize", nullptr}}});
        if (odd.listed) listing[0]["fileSize"] = *odd.listed;
        // Every content request of the case gets the same answer, so a client that tried again
        // could not succeed by way of a better one.
        serve(listing, [&odd](const RawRequest&) { return RawReply{{odd.answer}, 0, odd.close}; });
        const RunResult result = download();
        // A wrong status ends the whole test, not just this case, because the checks below depend
        // on which outcome occurred.
        ASSERT_EQ(result.status, odd.status) << result.err;
        if (odd.status == 0) {
            EXPECT_EQ(file_digest(dir_ / "out" / "m" / "a.bin"), digest(odd.final_target));
            EXPECT_FALSE(fs::exists(dir_ / "out" / "m" / "a.bin.part"));
        } else {
            // A failed download must not leave anything under the final name, since a user would
            // take a short or empty a.bin for the finished file.
            EXPECT_FALSE(fs::exists(dir_ / "out" / "m" / "a.bin"));
            EXPECT_EQ(file_digest(dir_ / "out" / "m" / "a.bin.part"), digest(odd.kept_partial));
            EXPECT_NE(result.err.find(odd.message), std::string::npos) << result.err;
        }
        // Comparing the complete folder content also catches temporary files under names the test
        // does not know.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_ / "out" / "m")) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{odd.status == 0 ? "a.bin" : "a.bin.part"}) << "nothing else is left";
    }
}

TEST_F(DownloadIntegrity, ShortAnswerIsResumedByTheNextRun) {
    const std::string whole = pattern_bytes(2101473, 6);
    int requests = 0;
    std::mutex mutex;
    // The listing has no fileSize at all, so the total in Content-Range is the one sign that the
    // first answer is short.
    serve(Json::array({{{"filePath", "/a.bin"}}}), [&](const RawRequest& request) {
        std::lock_guard<std::mutex> guard(mutex);
        // The first request has no partial file behind it, yet gets a 206 with bytes 0 to 1199999
        // of 2101473. The body is complete as declared but the file is not, so the run must fail
        // instead of finishing a.bin.
        if (++requests == 1) {
            return RawReply{{raw_answer("206 Partial Content",
                                        {"Content-Range: bytes 0-1199999/" + std::to_string(whole.size())},
                                        whole.substr(0, 1200000), 1200000)}};
        }
        return honest_content(request, whole);
    });
    EXPECT_EQ(download().status, 1);
    const RunResult rerun = download();
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(file_digest(dir_ / "out" / "m" / "a.bin"), digest(whole));
    // All 1200000 bytes are kept, not just the first whole MiB, because this body arrived in full.
    // A body cut off before its declared length is resumed from 1048576 instead, as the test of
    // the interrupted file shows.
    EXPECT_EQ(content_requests().back().header("Range"), "bytes=1200000-");
}

TEST_F(DownloadIntegrity, BytesBeyondTheDeclaredBodyNeverReachTheNextFile) {
    // Each answer but the last is followed by what looks like a complete
    // answer for the next request.
    const std::string forged = raw_answer("200 OK", {}, "FORGED", 6);
    // The files have 0, 4001, 4002, 4003, 4004 and 4005 bytes. None is as long as the six bytes of
    // the forged body, so a file that received it would differ in size as well as in MD5.
    constexpr int FILES = 6;
    std::vector<std::string> contents;
    Json listing = Json::array();
    for (int i = 0; i < FILES; ++i) {
        // The first file is empty: its answer declares no body at all.
        contents.push_back(i == 0 ? std::string() : pattern_bytes(4000 + static_cast<size_t>(i), 20 + i));
        listing.push_back({{"filePath", fmt::format("/f{}", i)}, {"fileSize", contents.back().size()}});
    }
    struct Trailing {
        const char* name;
        std::function<std::vector<std::string>(const std::string& answer)> writes;
    };
    // The extra bytes go out in the same write as the answer. A small write
    // is all there before the next request can go out; of a large one, only
    // the start may be, and the junk that comes later is no answer, so the
    // request goes again on a new connection. (The client tests cover bytes
    // that come after the next request deterministically.)
    const std::vector<Trailing> cases = {
        {"right after the body", [&](const std::string& answer) { return std::vector{answer + forged}; }},
        {"after 3 MiB of junk, more than one read takes",
         [&](const std::string& answer) { return std::vector{answer + std::string(3 * 1048576, 'j') + forged}; }},
    };
    for (const Trailing& trailing : cases) {
        SCOPED_TRACE(trailing.name);
        fs::remove_all(dir_ / "out");
        serve(listing, [&](const RawRequest& request) {
            // Drops the "/f" in front, so "/f3" gives 3, the index into contents.
            const int i = std::stoi(request.query_value("path").substr(2));
            const std::string answer = raw_answer("200 OK", {}, contents[i], contents[i].size());
            // No request follows the last file, so extra bytes after it would have no next answer
            // to pose as.
            if (i + 1 == FILES) return RawReply{{answer}};
            return RawReply{trailing.writes(answer)};
        });
        const RunResult result = download();
        ASSERT_EQ(result.status, 0) << result.err;
        for (int i = 0; i < FILES; ++i) {
            EXPECT_EQ(file_digest(dir_ / "out" / "m" / fmt::format("f{}", i)), digest(contents[i])) << i;
        }
    }
}

// The folder may hold links planted before the run. Each case puts one at a different level of the
// path to sub/a.bin, and the run has to fail without writing through it.
TEST_F(DownloadIntegrity, PlantedLinksNeverLeadWritesOutsideTheOutputFolder) {
    const std::string bytes = pattern_bytes(3000, 9);
    serve_files({{"/sub/a.bin", bytes}, {"/b.bin", bytes}});
    TempDir outside;
    write_file(outside / "victim", "precious");

    struct Planted {
        const char* name;
        std::function<void()> plant;
    };
    // This is just a path; nothing is created yet. The first case needs m to be absent so that it
    // can put a link in its place, while the others create the real folder themselves.
    const fs::path model = dir_ / "out" / "m";
    const std::vector<Planted> cases = {
        {"model folder links outside", [&] { fs::create_directory_symlink(outside.path(), model); }},
        {"sub folder links outside",
         [&] {
             fs::create_directories(model);
             fs::create_directory_symlink(outside.path(), model / "sub");
         }},
        {"partial file links to a file outside",
         [&] {
             fs::create_directories(model / "sub");
             fs::create_symlink(outside / "victim", model / "sub" / "a.bin.part");
         }},
        {"dangling partial file link",
         [&] {
             fs::create_directories(model / "sub");
             fs::create_symlink(outside / "created", model / "sub" / "a.bin.part");
         }},
    };
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.name);
        // remove_all deletes a link itself and does not follow it, so the outside folder and its
        // victim file survive from one case to the next.
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        planted.plant();
        const RunResult result = download();
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.err.find("a.bin"), std::string::npos) << result.err;
        EXPECT_EQ(read_file(outside / "victim"), "precious");
        // Opening a dangling link for writing with creation allowed would make the file it points
        // to, so its mere existence shows that the link was followed.
        EXPECT_FALSE(fs::exists(outside / "created"));
        // A link in place of sub would put a.bin or its partial file directly into the outside
        // folder; a link in place of m would create sub there first, which the next check covers.
        EXPECT_FALSE(fs::exists(outside / "a.bin"));
        EXPECT_FALSE(fs::exists(outside / "sub"));
    }
}

// The folder given with -o is the user's own choice, so a link there is followed. The refusal of
// links applies to what lies below it, and a check that covered the whole path would break this
// use.
TEST_F(DownloadIntegrity, OutputFolderItselfMayBeALink) {
    const std::string bytes = pattern_bytes(3000, 10);
    serve_files({{"/sub/a.bin", bytes}});
    TempDir real;
    fs::create_directory_symlink(real.path(), dir_ / "linked");
    const RunResult result = download({"-o", "linked"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_digest(real / "m" / "sub" / "a.bin"), digest(bytes));
}

TEST_F(DownloadIntegrity, SpecialFileAtThePartialPathFailsInsteadOfBlocking) {
    serve_files({{"/a.bin", pattern_bytes(100, 11)}});
    fs::create_directories(dir_ / "out" / "m");
    // Opening a FIFO for writing normally waits until some process opens it for reading. Nothing
    // reads this one, so a plain open would hang the run; the program has to notice that it is no
    // regular file and fail with the path in its message.
    ASSERT_EQ(::mkfifo((dir_ / "out" / "m" / "a.bin.part").c_str(), 0644), 0);
    const RunResult result = download();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("a.bin.part"), std::string::npos) << result.err;
}

}  // namespace
