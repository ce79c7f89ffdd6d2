// FileDownload driven as the download command drives it: its requests go out
// through a TransferLoop on a real client to a loopback server that answers
// each request from a script, a request cut on the way is set back and sent
// again, and each case pins what lands on disk, what was asked (Range,
// If-Range) and how the download failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <sys/xattr.h>

#include "support/content.hpp"
#include "support/raw_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "tarvik/download/file_download.hpp"
#include "tarvik/download/segments.hpp"
#include "tarvik/http/client.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

using testing_support::raw_answer;
using testing_support::RawReply;
using testing_support::RawRequest;
using testing_support::RawServer;
using testing_support::read_file;
using testing_support::reference_md5;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace segments = tarvik::download_segments;

namespace {

constexpr int64_t MiB = 1048576;
// Above the size from which a file may be fetched in segments: 16 MiB
// segments at 0, 16, 32 and 48 MiB, and a last one of 1 MiB at 64 MiB.
constexpr int64_t BIG = 65 * MiB;
// The starts of the second to fifth segments, each also the end of the segment before it. The
// first segment has no constant, as its bytes go straight into the partial file.
constexpr int64_t S1 = 16 * MiB, S2 = 32 * MiB, S3 = 48 * MiB, S4 = 64 * MiB;

// The first term repeats every 256 bytes and the second adds one more per 4096-byte block, so
// bytes written at a slightly wrong offset differ from those expected: byte 0 is 0, byte 100 is
// 188 (700 & 0xFF). The sequence starts again after 1 MiB, so a row that needs the rest of the
// file to look unlike its start must cut at an offset such as 100, not at a whole MiB.
std::string pattern_bytes(int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return out;
}

/// How the server answers one content request.
struct Reply {
    enum class Kind {
        Honour,         // 206 with the range asked for (416 past the end), 200 without a Range
        Whole,          // 200 with the whole file, whatever was asked
        WrongStart,     // 206 with the whole file, said to start at byte 0
        Unsatisfiable,  // 416 "bytes */<size>"
        EndsHere,       // 416 "bytes */<first byte asked>": nothing past the partial file, says the service
        RestAs200,      // 200 with the bytes from the first one asked to the file's end
        RestUnranged,   // the same as a 206 without Content-Range
        Status,         // `status`, without a body
    };
    /// Whether a 200 or a range from the offset asked declares its length,
    /// or its end is where the connection closes.
    enum class Length { Declared, Unsaid };
    // The defaults describe a plain, complete and honest answer, which is what a request without a
    // script entry receives.
    Kind kind = Kind::Honour;
    std::string status;
    /// The connection closes after this many body bytes (the announced
    /// length stays the whole answer's).
    std::optional<int64_t> cut_after;
    Length length = Length::Declared;
};

// Cuts the body but not the announced length, so the client sees the connection close too early
// and reports a transport failure. A body that was merely short, with a matching length, would
// look complete.
Reply cut(int64_t bytes) { return {Reply::Kind::Honour, "", bytes, Reply::Length::Declared}; }
Reply status(std::string line) { return {Reply::Kind::Status, std::move(line), std::nullopt, Reply::Length::Declared}; }
Reply of_kind(Reply::Kind kind, Reply::Length length = Reply::Length::Declared) {
    return {kind, "", std::nullopt, length};
}
Reply cut_whole(int64_t bytes) { return {Reply::Kind::Whole, "", bytes, Reply::Length::Declared}; }
const Reply WHOLE = of_kind(Reply::Kind::Whole);
const Reply WHOLE_UNSAID = of_kind(Reply::Kind::Whole, Reply::Length::Unsaid);
const Reply WRONG_START = of_kind(Reply::Kind::WrongStart);
const Reply UNSATISFIABLE = of_kind(Reply::Kind::Unsatisfiable);
const Reply ENDS_HERE = of_kind(Reply::Kind::EndsHere);
const Reply REST_AS_200 = of_kind(Reply::Kind::RestAs200);
const Reply REST_AS_200_UNSAID = of_kind(Reply::Kind::RestAs200, Reply::Length::Unsaid);
const Reply REST_UNRANGED = of_kind(Reply::Kind::RestUnranged);

/// First and one-past-last byte asked by "bytes=a-" or "bytes=a-b".
std::pair<int64_t, std::optional<int64_t>> asked_range(const std::string& range) {
    // Skips the six characters of "bytes=". "bytes=100-" gives {100, none}, and "bytes=0-16777215"
    // gives {0, 16777216}, the inclusive last byte turned into an exclusive end.
    const std::string bounds = range.substr(6);
    const auto dash = bounds.find('-');
    const int64_t first = std::stoll(bounds.substr(0, dash));
    if (dash + 1 == bounds.size()) return {first, std::nullopt};
    return {first, std::stoll(bounds.substr(dash + 1)) + 1};
}

// Builds the complete raw answer. The kinds that ignore or twist the request return from the
// switch; Honour alone falls through to the range arithmetic below it.
std::string answer_bytes(const Reply& reply, const std::string& content, const std::string& range,
                         const std::string& etag) {
    const auto size = static_cast<int64_t>(content.size());
    std::vector<std::string> headers;
    if (!etag.empty()) headers.push_back("ETag: " + etag);
    // Sends the file from `first` on, shortened by cut_after, but declares the length of the
    // unshortened rest. For a file of 3145733 bytes cut after 2621440, the client still waits for
    // 524293. Without a cut, `size` is at least as long as `rest`, and substr stops at the end.
    const auto from = [&](int64_t first, const std::string& status) {
        const std::string rest = content.substr(static_cast<size_t>(first));
        const std::string body = rest.substr(0, static_cast<size_t>(reply.cut_after.value_or(size)));
        return raw_answer(status, headers, body,
                          reply.length == Reply::Length::Declared ? std::optional<size_t>(rest.size()) : std::nullopt);
    };
    const auto whole = [&](const std::string& status) { return from(0, status); };
    // A request without a Range counts as starting at byte 0, so the kinds that answer with the
    // rest send the whole file to it.
    const int64_t first_asked = range.empty() ? 0 : asked_range(range).first;
    const auto unsatisfiable = [&] {
        return raw_answer("416 Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(size)}, "", 0);
    };
    switch (reply.kind) {
        case Reply::Kind::Status: return raw_answer(reply.status, {}, "", 0);
        case Reply::Kind::Unsatisfiable: return unsatisfiable();
        case Reply::Kind::EndsHere:
            return raw_answer("416 Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(first_asked)},
                              "", 0);
        case Reply::Kind::RestAs200: return from(first_asked, "200 OK");
        case Reply::Kind::RestUnranged: return from(first_asked, "206 Partial Content");
        case Reply::Kind::Whole: return whole("200 OK");
        case Reply::Kind::WrongStart:
            // The lambdas hold `headers` by reference, so a header added here is part of the
            // answer that whole() builds next.
            headers.push_back(fmt::format("Content-Range: bytes 0-{}/{}", size - 1, size));
            return whole("206 Partial Content");
        case Reply::Kind::Honour: break;
    }
    if (range.empty()) return whole("200 OK");
    const auto [first, end_asked] = asked_range(range);
    // A first byte equal to the size is already past the end. That is the request made for a
    // partial file that is complete but whose size is not known, and the 416 tells the download
    // so.
    if (first >= size) return unsatisfiable();
    // `end` is exclusive and stops at the file's end; an open range runs up to it. Content-Range
    // names the last byte inclusively, hence end - 1 in the header.
    const int64_t end = std::min(size, end_asked.value_or(size));
    headers.push_back(fmt::format("Content-Range: bytes {}-{}/{}", first, end - 1, size));
    const int64_t sent = std::min(end - first, reply.cut_after.value_or(end - first));
    const std::string body = content.substr(static_cast<size_t>(first), static_cast<size_t>(sent));
    // The declared length is that of the range, not of `sent`, so a cut shows as a body that ends
    // too soon.
    return raw_answer("206 Partial Content", headers, body, static_cast<size_t>(end - first));
}

/// A loopback service of one file whose answers follow a script: each entry
/// answers the next request with that Range header ("" for none, compared
/// whole); a request the script has no entry for left is honoured.
class ScriptedService {
public:
    ScriptedService(std::string content, std::vector<std::pair<std::string, Reply>> script, std::string etag)
        : content_(std::move(content)), etag_(std::move(etag)) {
        // Entries are grouped by Range header and keep their order only within one group. Segments
        // asked for at the same time can therefore arrive in any order and still get the answer
        // meant for them.
        for (auto& [range, reply] : script) script_[range].push_back(reply);
        // The server starts after the script is filled, because its callback reads `script_` and
        // may run as soon as a request arrives.
        server_.emplace(0, [this](const RawRequest& request) { return answer(request); });
    }

    std::string base_url() const { return server_->base_url(); }
    std::vector<RawRequest> requests() const { return server_->requests(); }

private:
    RawReply answer(const RawRequest& request) {
        const std::string range = request.header("Range");
        Reply reply;
        {
            // Several connections may be answered at once, and taking an entry changes the map and
            // its queue. The lock covers just that; `content_` and `etag_` do not change after
            // construction, so the answer is built outside it.
            std::lock_guard<std::mutex> guard(mutex_);
            // operator[] makes an empty queue for a Range the script does not name, and `reply`
            // then keeps its default, an honest answer.
            std::deque<Reply>& left = script_[range];
            if (!left.empty()) {
                reply = left.front();
                left.pop_front();
            }
        }
        RawReply raw;
        raw.writes = {answer_bytes(reply, content_, range, etag_)};
        // A cut body or one without a length can end only by the connection closing; left open,
        // the client would go on waiting for bytes.
        raw.close = reply.cut_after.has_value() || reply.length == Reply::Length::Unsaid;
        return raw;
    }

    std::string content_;
    std::string etag_;
    std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> script_;
    std::optional<RawServer> server_;  // last: its threads stop before the script goes
};

/// A request as the table writes it: its Range ("whole" without one), then
/// " if <validator>" when it carried If-Range.
std::string shown(const RawRequest& request) {
    const std::string range = request.header("Range");
    std::string text = range.empty() ? "whole" : range;
    if (const std::string validator = request.header("If-Range"); !validator.empty()) text += " if " + validator;
    return text;
}

/// What one download did.
struct Outcome {
    std::optional<std::string> failure;  // "<kind>: <message>"
    int64_t reported = 0;                // bytes the progress callback heard of
    // Stays true if begin() throws, since the assignment is then not reached.
    bool sent = true;                    // begin() found something to fetch
};

/// Runs `download` the way the command does: the requests it offers go out
/// while the client has room; one that ends is reported to it; one cut on
/// the way (a transport failure after it went out) is set back and offered
/// again at once while `retries` last; any other failure is the download's.
void drive(tarvik::api::FileDownload& download, int jobs, int retries) {
    // The client is declared before the loop that uses it, so it is destroyed after it.
    tarvik::http::Client client(jobs);
    tarvik::TransferLoop loop(client);
    // Set before the loop runs, so that a request becoming ready while the loop waits gets it to
    // ask for work again.
    download.set_on_ready([&loop] { loop.wake(); });
    // Both ways a request can finish come together here. Success is passed to download.ended(),
    // which may itself throw, for instance when the bytes fail a check; that exception then takes
    // the same path as a failed transfer.
    const auto ended = [&](size_t index, std::exception_ptr error) {
        if (!error) {
            try {
                download.ended(index);
                return;
            } catch (...) {
                error = std::current_exception();
            }
        }
        try {
            // Rethrowing is how the type behind an exception_ptr is found. A transport failure
            // that may not be retried and an exception of another type both leave this block
            // without returning, and so reach the failed() call below.
            std::rethrow_exception(error);
        } catch (const tarvik::TransportError& e) {
            // The stage matters: only a request that went out and was then cut is tried again.
            // `retries` is shared by all requests of the download, so with one retry, a second cut
            // is final whichever segment it hits.
            if (e.stage() == tarvik::TransportError::Stage::Sent && retries > 0) {
                --retries;
                // set_back() comes first, so the request is set to go on from the bytes it has
                // before make_ready() offers it again. The second step is handed to the loop with
                // no delay and runs from there, not from inside this callback.
                download.set_back(index);
                loop.later(std::chrono::milliseconds(0), [&download, index] { download.make_ready(index); });
                return;
            }
        } catch (...) {
        }
        // The download hears of the failed request before the loop is told to fail with the error,
        // which leaves run() as the exception that check() records.
        download.failed(index);
        loop.fail(error);
    };
    loop.run([&] {
        // Offers one request per call: false means nothing is ready now, true that one was started
        // and there may be more.
        const std::optional<size_t> index = download.next_ready();
        if (!index) return false;
        // The index is copied into the callback because the optional holding it is gone once this
        // lambda returns. `ended` can be held by reference, as it outlives run().
        loop.start(std::move(download.request(*index)), [&ended, index = *index](tarvik::http::Response&&,
                                                                                 std::exception_ptr error) {
            ended(index, error);
        });
        return true;
    });
    // Reached only when run() returned normally; an exception skips both this check and finish(),
    // so a failed download is not completed.
    EXPECT_TRUE(download.settled());
    download.finish();
}

// One row of a table: what the service and the disk hold, how the download runs, and what must be
// left. The defaults describe a fresh download with one job, no retry and a listed size that
// succeeds, so a row names just what differs.
struct Case {
    std::string name;
    int64_t size = 0;         // of the file the service holds
    bool size_listed = true;  // the listing gives it
    int jobs = 1;
    int retries = 0;
    /// How long the first segment runs alone before others may start
    /// (zero: they start with its answer).
    std::chrono::milliseconds ramp{0};
    std::string etag;  // what the service names its version by
    /// On disk before: the partial file's length (a prefix of the file), and
    /// segment files by their first byte, each holding that many bytes.
    std::optional<int64_t> partial_before;
    // For example {{S2, 2 * MiB}} means that the segment file starting at 32 MiB holds its first 2
    // MiB.
    std::map<int64_t, int64_t> segments_before;
    /// The listed MD5 is the file's, or that of other bytes.
    enum class Md5 { None, Right, Wrong } md5 = Md5::None;
    std::vector<std::pair<std::string, Reply>> script;

    std::vector<std::string> requests;  // in order; with several jobs, the first in order and the rest sorted
    /// "<kind>: <message>"; {partial}, {aside} and {url} (without its query)
    /// stand for this case's paths.
    std::optional<std::string> failure;
    bool target = true;                  // the target holds the file
    std::optional<int64_t> partial_after;
    std::map<int64_t, int64_t> segments_after;
    bool aside = false;      // the bytes were moved aside
    int64_t reported = 0;    // bytes the progress callback heard of
    /// The version the file left (the partial file, else the target) names
    /// in its attribute; "" for none.
    std::optional<std::string> attribute_after;
};

// The attribute in which a partial file keeps the version it holds.
constexpr const char* VALIDATOR_ATTRIBUTE = "user.tarvik.validator";

std::string attribute_of(const fs::path& file) {
    // A missing attribute makes the call return -1, which reads as "". So would a value longer
    // than this buffer, as the call fails rather than cutting it short.
    char value[256];
    const ssize_t length = ::lgetxattr(file.c_str(), VALIDATOR_ATTRIBUTE, value, sizeof value);
    return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

// Not every file system takes user attributes, so this tries to set one. The probe file stays
// behind, which is why the caller gives it a folder of its own: check() would count it as
// something left over.
bool attributes_kept_in(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    write_file(probe, "");
    return ::lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
}

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
    // The search goes on after the inserted text, so a replacement that contains the mark itself
    // is not replaced again and the loop ends.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
        text.replace(at, mark.size(), by);
    }
    return text;
}

class FileDownloadTable : public ::testing::Test {
protected:
    // Lays out the disk, runs one download against a scripted service and compares all it left:
    // requests, failure, files, reported bytes and, where asked, the attribute. Most checks are
    // EXPECTs, so a failing row shows all its differences at once.
    void check(const Case& c) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string content = pattern_bytes(c.size);
        // Nothing here makes the `out` folder for a fresh download, so a row can pin that a
        // refused one leaves no folder behind.
        const fs::path target = dir / "out/a.bin";
        const fs::path partial = dir / "out/a.bin.part";
        const fs::path aside = dir / "out/a.bin.mismatch";
        if (c.partial_before) write_file(partial, content.substr(0, static_cast<size_t>(*c.partial_before)));
        for (const auto& [first, bytes] : c.segments_before) {
            // A segment file is named after the partial file and its first byte, so the one at 32
            // MiB is "a.bin.part-33554432".
            write_file(partial.string() + "-" + std::to_string(first),
                       content.substr(static_cast<size_t>(first), static_cast<size_t>(bytes)));
        }

        // Declared before the API object and the download, so the server is still there until both
        // are done with it.
        ScriptedService service(content, c.script, c.etag);
        tarvik::api::ZentrelApi api(service.base_url(), testing_support::TEST_API_KEY);
        tarvik::api::FileDownloadPlan plan;
        plan.model_name = "qwen-asr";
        plan.remote_path = "/weights/a.bin";
        plan.output = target;
        plan.partial = partial;
        // The size and the layout are set together, since a layout can only be worked out from a
        // known size.
        if (c.size_listed) plan.size = c.size;
        if (c.size_listed) plan.layout = segments::layout(c.size);
        plan.jobs = c.jobs;
        plan.segment_ramp = c.ramp;
        // Time stands still, so no ramp runs out during a row and no rate can be measured. What
        // happens next depends on requests ending, not on how fast the machine is.
        plan.clock = [] { return std::chrono::steady_clock::time_point{}; };
        // The wrong hash is a well-formed MD5 of other bytes, so the row fails in the comparison
        // and not because of how the hash is written.
        if (c.md5 != Case::Md5::None) plan.md5 = reference_md5(c.md5 == Case::Md5::Right ? content : "other bytes");
        plan.aside = aside;

        // Lives outside the try block, so the bytes reported before a failure can still be checked
        // after it.
        Outcome outcome;
        try {
            // Called for each request with the headers the download adds, such as Range and
            // If-Range. It holds `api` and `plan` by reference; both outlive the download below.
            const tarvik::api::ContentRequest content_request = [&api, &plan](const tarvik::http::Headers& extra) {
                return tarvik::api::file_content_request(api, plan.model_name, plan.remote_path, plan.model_version,
                                                         extra);
            };
            tarvik::api::FileDownload download(plan, content_request, [&outcome](size_t bytes) {
                outcome.reported += static_cast<int64_t>(bytes);
            });
            // False means there was nothing to ask for: begin() has then already put the file in
            // place, as the rows with no requests show.
            outcome.sent = download.begin();
            if (outcome.sent) drive(download, c.jobs, c.retries);
        } catch (const tarvik::Error& e) {
            outcome.failure = std::string(e.kind()) + ": " + e.what();
        }

        std::vector<std::string> requests;
        for (const RawRequest& request : service.requests()) requests.push_back(shown(request));
        // With several jobs, the first request is certain to come first, but the order of the
        // others depends on timing. They are sorted as text, not as numbers: "bytes=50331648-"
        // comes before "bytes=5242980-16777215". A row has to list its requests in that same
        // order.
        if (c.jobs > 1 && requests.size() > 1) std::sort(requests.begin() + 1, requests.end());
        EXPECT_EQ(requests, c.requests);
        std::optional<std::string> failure;
        if (c.failure) {
            const std::string url = service.base_url() + testing_support::api_path("/models/qwen-asr/files/content");
            // The paths and the port differ from run to run, so rows write marks that are filled
            // in here, just before the comparison.
            failure = replaced(replaced(replaced(*c.failure, "{partial}", partial.string()), "{aside}", aside.string()),
                               "{url}", url);
        }
        EXPECT_EQ(outcome.failure, failure);
        EXPECT_EQ(fs::exists(target) && read_file(target) == content, c.target);
        // The line above also holds for a target with the wrong bytes when a row expects none, so
        // its absence is checked separately.
        if (!c.target) {
            EXPECT_FALSE(fs::exists(target));
        }
        if (c.partial_after) {
            // Compares length and bytes together: the partial file must be an exact prefix of the
            // content.
            EXPECT_EQ(read_file(partial), content.substr(0, static_cast<size_t>(*c.partial_after)));
        } else {
            EXPECT_FALSE(fs::exists(partial));
        }
        std::map<int64_t, int64_t> segments_after;
        // These are the only names a segment file can have in the layout used here. The loop
        // gathers what is there, so a segment file the row does not list fails the map comparison.
        for (int64_t first : {S1, S2, S3, S4}) {
            const std::string file = partial.string() + "-" + std::to_string(first);
            if (!fs::exists(file)) continue;
            const std::string bytes = read_file(file);
            // Whatever length was kept must be the right bytes for its offset; the length itself
            // is compared through the map.
            EXPECT_EQ(bytes, content.substr(static_cast<size_t>(first), bytes.size())) << file;
            segments_after[first] = static_cast<int64_t>(bytes.size());
        }
        EXPECT_EQ(segments_after, c.segments_after);
        EXPECT_EQ(fs::exists(aside) && read_file(aside) == content, c.aside);
        std::error_code no_folder;  // a refused fresh download makes none
        // The overload with an error code gives an empty range when the folder is missing, where
        // the other would throw.
        for (const auto& entry : fs::directory_iterator(dir / "out", no_folder)) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name == "a.bin" || name == "a.bin.part" || name.rfind("a.bin.part-", 0) == 0 ||
                        name == "a.bin.mismatch")
                << "nothing else is left: " << name;
        }
        EXPECT_EQ(outcome.reported, c.reported);
        // Ties begin()'s answer to the wire: it returns true exactly when the service then saw a
        // request.
        EXPECT_EQ(outcome.sent, !c.requests.empty());
        // A row that sets no attribute_after leaves this unchecked, which differs from "", where
        // the attribute has to be absent. The rename into place keeps attributes, so a finished
        // file can still be asked.
        if (c.attribute_after) {
            EXPECT_EQ(attribute_of(fs::exists(partial) ? partial : target), *c.attribute_after);
        }
    }
};

std::string range_from(int64_t first) { return "bytes=" + std::to_string(first) + "-"; }
// Takes an exclusive end and writes the inclusive last byte HTTP uses: range_of(0, S1) is
// "bytes=0-16777215".
std::string range_of(int64_t first, int64_t end) { return fmt::format("bytes={}-{}", first, end - 1); }

// 3145733 bytes: three full MiB and a short tail, so that a last piece smaller than the others is
// also written and hashed.
const int64_t SMALL = 3 * MiB + 5;

TEST_F(FileDownloadTable, OneRequestForTheWholeFileOrTheRestOfThePartialFile) {
    // `reported` counts bytes that came over the wire, not those already on disk. A partial file
    // of 1048579 bytes leaves 2097154 to report, but a whole-file answer counts in full even when
    // it starts over. Where a 200 has no length, its meaning is known only at its end, which is
    // why those rows expect it to be held apart until then.
    const std::vector<Case> cases = {
        {.name = "no partial file: the whole file by one request, renamed into place",
         .size = SMALL, .requests = {"whole"}, .reported = SMALL},
        {.name = "a partial file: the rest from its length (206)",
         .size = SMALL, .partial_before = MiB + 3, .requests = {range_from(MiB + 3)}, .reported = SMALL - MiB - 3},
        {.name = "an empty partial file: a range from 0",
         .size = SMALL, .partial_before = 0, .requests = {range_from(0)}, .reported = SMALL},
        {.name = "a partial file as long as the listed size: in place without a request",
         .size = SMALL, .partial_before = SMALL, .requests = {}},
        {.name = "no listed size and a whole partial file: 416 at its end completes it",
         .size = SMALL, .size_listed = false, .partial_before = SMALL, .requests = {range_from(SMALL)}},
        {.name = "a whole-file answer (200) to the range starts the partial file over",
         .size = SMALL, .partial_before = 100, .script = {{range_from(100), WHOLE}},
         .requests = {range_from(100)}, .reported = SMALL},
        {.name = "a 200 as long as the listed size less the partial file's is the rest: appended",
         .size = SMALL, .partial_before = 100, .script = {{range_from(100), REST_AS_200}},
         .requests = {range_from(100)}, .reported = SMALL - 100},
        {.name = "a 200 with the rest and no length: waits apart, appended once its length shows it is the rest",
         .size = SMALL, .partial_before = 100, .md5 = Case::Md5::Right,
         .script = {{range_from(100), REST_AS_200_UNSAID}},
         .requests = {range_from(100)}, .reported = SMALL - 100},
        {.name = "a 200 with the whole file and no length: waits apart, then takes the partial file's place",
         .size = SMALL, .partial_before = MiB + 100, .md5 = Case::Md5::Right,
         .script = {{range_from(MiB + 100), WHOLE_UNSAID}},
         .requests = {range_from(MiB + 100)}, .reported = SMALL},
        {.name = "no listed size: a 200 whose first bytes are the partial file's is the whole file",
         .size = SMALL, .size_listed = false, .partial_before = 2 * MiB + 1,
         .script = {{range_from(2 * MiB + 1), WHOLE}},
         .requests = {range_from(2 * MiB + 1)}, .reported = SMALL},
        {.name = "a 206 without Content-Range holds the bytes from the offset asked",
         .size = SMALL, .partial_before = 100, .script = {{range_from(100), REST_UNRANGED}},
         .requests = {range_from(100)}, .reported = SMALL - 100},
        {.name = "a listed MD5 that matches, with bytes an earlier run left",
         .size = SMALL, .partial_before = 2 * MiB, .md5 = Case::Md5::Right, .requests = {range_from(2 * MiB)},
         .reported = SMALL - 2 * MiB},
    };
    // Each row gets its own folder and service, so what one leaves cannot change the next.
    for (const Case& c : cases) check(c);
}

TEST_F(FileDownloadTable, RefusedAnswersLeaveThePartialFileAsItWas) {
    // Appended to the messages of refusals where the partial file was found to disagree with the
    // answer; the 404 rows go without it. It is added after fmt::format has run, so its {partial}
    // reaches check() untouched, while formatted rows must write {{url}} to keep their mark.
    const std::string kept = "; '{partial}' is kept (delete it to start the file over)";
    // In the two 416 rows the partial file holds 10 of 1000 listed bytes, so even an answer saying
    // the file ends at 10 cannot complete it. In the 200 row without a length, 2097152 bytes
    // arrive, but the whole file is 3145733 and the rest 2097157, so they fit neither. Those bytes
    // were reported, yet the partial file keeps its old length because they waited apart.
    const std::vector<Case> cases = {
        {.name = "404 to a fresh download: nothing on disk, not even the folder",
         .size = SMALL, .script = {{"", status("404 Not Found")}}, .requests = {"whole"},
         .failure = "HttpStatusError: HTTP 404 Not Found for url: {url} (file '/weights/a.bin')", .target = false},
        {.name = "404 to a resumed one: the partial file keeps its bytes",
         .size = SMALL, .partial_before = 100, .script = {{range_from(100), status("404 Not Found")}},
         .requests = {range_from(100)},
         .failure = "HttpStatusError: HTTP 404 Not Found for url: {url} (file '/weights/a.bin')",
         .target = false, .partial_after = 100},
        {.name = "a range from another offset",
         .size = 1000, .partial_before = 100, .script = {{range_from(100), WRONG_START}},
         .requests = {range_from(100)},
         .failure = "TransportError: GET {url} (file '/weights/a.bin') answered another range to a request for "
                    "bytes 100- (Content-Range 'bytes 0-999/1000')" + kept,
         .target = false, .partial_after = 100},
        {.name = "416 short of the file's end",
         .size = 1000, .partial_before = 10, .script = {{range_from(10), UNSATISFIABLE}},
         .requests = {range_from(10)},
         .failure = "HttpStatusError: HTTP 416 Range Not Satisfiable for url: {url} (file '/weights/a.bin')" + kept,
         .target = false, .partial_after = 10},
        {.name = "416 at the partial file's end while a larger size is listed",
         .size = 1000, .partial_before = 10, .script = {{range_from(10), ENDS_HERE}},
         .requests = {range_from(10)},
         .failure = "HttpStatusError: HTTP 416 Range Not Satisfiable for url: {url} (file '/weights/a.bin')" + kept,
         .target = false, .partial_after = 10},
        {.name = "no listed size: a 200 with the rest is neither provably the whole file nor the rest",
         .size = SMALL, .size_listed = false, .partial_before = 100, .script = {{range_from(100), REST_AS_200}},
         .requests = {range_from(100)},
         .failure = fmt::format("TransportError: GET {{url}} (file '/weights/a.bin') answered 200 with {} bytes that "
                                "start unlike the partial file to a request for bytes 100-: neither the whole file "
                                "(bytes that start with the 100 the partial file holds) nor the rest of it (no size "
                                "is listed to tell it by)", SMALL - 100) + kept,
         .target = false, .partial_after = 100},
        {.name = "a 200 without a length that ends neither the whole file nor the rest, though it starts alike",
         .size = SMALL, .partial_before = MiB,
         .script = {{range_from(MiB), {Reply::Kind::Whole, "", 2 * MiB, Reply::Length::Unsaid}}},
         .requests = {range_from(MiB)},
         .failure = fmt::format("TransportError: GET {{url}} (file '/weights/a.bin') answered 200 with {} bytes to a "
                                "request for bytes {}-: neither the whole file ({} bytes) nor the rest of it ({} "
                                "bytes)", 2 * MiB, MiB, SMALL, SMALL - MiB) + kept,
         .target = false, .partial_after = MiB, .reported = 2 * MiB},
        {.name = "the rest whose bytes do not match the listed MD5 is moved aside",
         .size = SMALL, .partial_before = 100, .md5 = Case::Md5::Wrong,
         .script = {{range_from(100), REST_AS_200_UNSAID}},
         .requests = {range_from(100)},
         .failure = "IntegrityError: 内容校验失败 / the downloaded bytes of '/weights/a.bin' do not match the listed "
                    "hash: listed " + reference_md5("other bytes") + ", downloaded " +
                    reference_md5(pattern_bytes(SMALL)) + "; they were moved to '{aside}'",
         .target = false, .aside = true, .reported = SMALL - 100},
        {.name = "a status that is neither the range nor the whole file",
         .size = 1000, .partial_before = 10, .script = {{range_from(10), status("204 No Content")}},
         .requests = {range_from(10)},
         .failure = "TransportError: GET {url} (file '/weights/a.bin') answered status 204 to a request for bytes 10- "
                    "(Content-Range '(none)')" + kept,
         .target = false, .partial_after = 10},
        {.name = "bytes that do not match the listed MD5 are moved aside",
         .size = SMALL, .md5 = Case::Md5::Wrong, .requests = {"whole"},
         .failure = "IntegrityError: 内容校验失败 / the downloaded bytes of '/weights/a.bin' do not match the listed "
                    "hash: listed " + reference_md5("other bytes") + ", downloaded " +
                    reference_md5(pattern_bytes(SMALL)) + "; they were moved to '{aside}'",
         .target = false, .aside = true, .reported = SMALL},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(FileDownloadTable, ACutBodyIsSetBackAndResumedFromEveryByteItGot) {
    // Two and a half MiB, in the middle of a piece: 2621440 bytes arrive and 524293 are missing,
    // the number the first row's message names.
    const int64_t cut_at = 2 * MiB + MiB / 2;
    // The half piece is what tells the rows apart. When the failure is final, only 2 MiB are on
    // disk, but a request set back keeps the half piece in memory and asks from byte 2621440. An
    // answer that waits apart is lost when cut, so its first full MiB counts as reported and then
    // all 3145633 remaining bytes are counted again.
    const std::vector<Case> cases = {
        {.name = "without another attempt: only the whole pieces stay",
         .size = SMALL, .script = {{"", cut(cut_at)}}, .requests = {"whole"},
         .failure = "TransportError: GET {url} (file '/weights/a.bin') failed: transfer closed with 524293 bytes "
                    "remaining to read",
         .target = false, .partial_after = 2 * MiB, .reported = 2 * MiB},
        {.name = "set back: the rest from the last byte received, with the version it holds",
         .size = SMALL, .retries = 1, .etag = "\"v1\"", .script = {{"", cut(cut_at)}},
         .requests = {"whole", range_from(cut_at) + " if \"v1\""}, .reported = SMALL},
        {.name = "set back twice from a resumed partial file",
         .size = SMALL, .retries = 2, .partial_before = MiB,
         .script = {{range_from(MiB), cut(MiB / 2)}, {range_from(MiB + MiB / 2), cut(MiB)}},
         .requests = {range_from(MiB), range_from(MiB + MiB / 2), range_from(2 * MiB + MiB / 2)},
         .reported = SMALL - MiB},
        {.name = "a 200 waiting apart cut on the way: nothing of it reached the partial file, the rest is asked again",
         .size = SMALL, .size_listed = false, .retries = 1, .partial_before = 100,
         .script = {{range_from(100), cut_whole(MiB + 7)}}, .requests = {range_from(100), range_from(100)},
         .reported = MiB + SMALL - 100},
        {.name = "set back, and the service then sends the whole file",
         .size = SMALL, .retries = 1, .script = {{"", cut(cut_at)}, {range_from(cut_at), WHOLE}},
         .requests = {"whole", range_from(cut_at)}, .reported = cut_at + SMALL},
    };
    for (const Case& c : cases) check(c);
}

// The version is written beside a partial file whose bytes a later run may
// resume; a file that its one answer put in place never needs it.
TEST_F(FileDownloadTable, ThePartialFileNamesItsVersionOnlyWhenItMayBeResumed) {
    {
        // The probe has its own folder and block, so it is removed before the rows run. GTEST_SKIP
        // returns from the whole test, not just from the block.
        const TempDir probe;
        if (!attributes_kept_in(probe.path())) GTEST_SKIP() << "no user attributes in /tmp";
    }
    // Less than one 1 MiB piece, so no piece is written while the body is still arriving, and the
    // version can wait until it is known whether a later run will need it.
    const int64_t little = 4096;
    // Cut after 1000 of 4096 bytes, the body lacks 3096. With no retry, the partial file is left
    // empty but does name its version. With one, the 1000 bytes stay in memory and the next
    // request starts there, carrying the version in If-Range.
    const std::vector<Case> cases = {
        {.name = "a small file put in place by its one answer", .size = little, .etag = "\"v1\"",
         .script = {{"", WHOLE}}, .requests = {"whole"}, .reported = little, .attribute_after = ""},
        {.name = "a small file cut short: the partial file left names the version", .size = little,
         .etag = "\"v1\"", .script = {{"", cut(1000)}}, .requests = {"whole"},
         .failure = "TransportError: GET {url} (file '/weights/a.bin') failed: transfer closed with 3096 bytes "
                    "remaining to read",
         .target = false, .partial_after = 0, .attribute_after = "\"v1\""},
        {.name = "a small file set back: its bytes wait for the next attempt, which names the version",
         .size = little, .retries = 1, .etag = "\"v1\"", .script = {{"", cut(1000)}},
         .requests = {"whole", range_from(1000) + " if \"v1\""}, .reported = little, .attribute_after = "\"v1\""},
        {.name = "a file written piece by piece names it from its first piece on", .size = SMALL,
         .etag = "\"v1\"", .script = {{"", WHOLE}}, .requests = {"whole"}, .reported = SMALL,
         .attribute_after = "\"v1\""},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(FileDownloadTable, BigFilesGoInRangedSegmentsWithSeveralJobs) {
    // Four segments of 16 MiB and a last one of 1 MiB, bytes 67108864 to 68157439. All the first
    // bytes but 0 have eight digits, so this list is already in the text order check() sorts into.
    const std::vector<std::string> all_segments = {range_of(0, S1), range_of(S1, S2), range_of(S2, S3),
                                                   range_of(S3, S4), range_of(S4, BIG)};
    std::vector<std::string> cut_and_resumed = all_segments;
    // The cut segment goes on from where it stopped, 3.5 MiB after its start at byte 37224448, and
    // still ends at its own end.
    cut_and_resumed.push_back(range_of(S2 + 3 * MiB + MiB / 2, S3));
    // Sorted from the second entry on, just as check() does with the requests it saw.
    std::sort(cut_and_resumed.begin() + 1, cut_and_resumed.end());
    // A segment cut for good after 3.5 of its 16 MiB misses 13107200 bytes and keeps 3 MiB, its
    // whole pieces. The two segments before it join into a partial file of 32 MiB; those after it
    // cannot, because of the gap, and stay as files. Reported are 32 + 3 + 16 + 1 = 52 MiB, which
    // shows that the other requests still run to their ends after one has failed.
    const std::vector<Case> cases = {
        {.name = "several jobs: the first segment, then the others at once, joined in order",
         .size = BIG, .jobs = 5, .md5 = Case::Md5::Right, .requests = all_segments, .reported = BIG},
        {.name = "one job: the whole file by one request",
         .size = BIG, .requests = {"whole"}, .reported = BIG},
        {.name = "a whole-file answer to the first segment fetches the file alone",
         .size = BIG, .jobs = 5, .script = {{range_of(0, S1), WHOLE}}, .requests = {range_of(0, S1)},
         .reported = BIG},
        {.name = "a segment cut and resumed from its own file",
         .size = BIG, .jobs = 5, .retries = 1, .script = {{range_of(S2, S3), cut(3 * MiB + MiB / 2)}},
         .requests = cut_and_resumed, .reported = BIG},
        {.name = "a segment cut for good: the segments before it join the partial file, the others stay",
         .size = BIG, .jobs = 5, .script = {{range_of(S2, S3), cut(3 * MiB + MiB / 2)}}, .requests = all_segments,
         .failure = "TransportError: GET {url} (file '/weights/a.bin') failed: transfer closed with 13107200 bytes "
                    "remaining to read",
         .target = false, .partial_after = S2, .segments_after = {{S2, 3 * MiB}, {S3, S4 - S3}, {S4, BIG - S4}},
         .reported = BIG - S3 + S2 + 3 * MiB},
        {.name = "a 200 with the rest to the first segment fetches the rest alone",
         .size = BIG, .jobs = 5, .partial_before = 10 * MiB, .script = {{range_of(10 * MiB, S1), REST_AS_200}},
         .requests = {range_of(10 * MiB, S1)}, .reported = BIG - 10 * MiB},
        {.name = "a whole-file answer to a later segment is refused before a byte of it is written",
         .size = BIG, .jobs = 5, .script = {{range_of(S2, S3), WHOLE}}, .requests = all_segments,
         .failure = fmt::format("TransportError: GET {{url}} (file '/weights/a.bin') answered the whole file to a "
                                "request for bytes {}-{} (Content-Range '(none)')", S2, S3 - 1),
         .target = false, .partial_after = S2, .segments_after = {{S3, S4 - S3}, {S4, BIG - S4}},
         .reported = BIG - (S3 - S2)},
        // The ramp's clock stands still: the first segment ends within its
        // ramp, and two streams never show a rate, so the two probes are all.
        {.name = "a first segment that ends within its ramp, two probes no faster: the rest by one request",
         .size = BIG, .jobs = 5, .ramp = std::chrono::minutes(10), .md5 = Case::Md5::Right,
         .requests = {range_of(0, S1), range_of(S1, S2), range_of(S2, S3), range_from(S3)}, .reported = BIG},
        {.name = "a first segment cut within its ramp goes on; the probes, then the rest by one request",
         .size = BIG, .jobs = 5, .retries = 1, .ramp = std::chrono::minutes(10), .md5 = Case::Md5::Right,
         .script = {{range_of(0, S1), cut(5 * MiB + 100)}},
         .requests = {range_of(0, S1), range_of(S1, S2), range_of(S2, S3), range_from(S3),
                      range_of(5 * MiB + 100, S1)},
         .reported = BIG},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(FileDownloadTable, SegmentFilesAnEarlierRunLeftAreFinishedWithOneJob) {
    // `jobs` stays 1, so check() does not sort and the order of the requests is pinned too. In the
    // first row, 10 MiB of the first segment and 2 MiB of the third are there already, so 53 of 65
    // MiB are fetched. In the second, the segment file starts where the partial file ends; joined
    // they make 32 MiB, with no gap left, and one open range is enough for the rest.
    const std::vector<Case> cases = {
        {.name = "segments left: each resumed from its own file, one after the other",
         .size = BIG, .partial_before = 10 * MiB, .segments_before = {{S2, 2 * MiB}},
         .requests = {range_of(10 * MiB, S1), range_of(S1, S2), range_of(S2 + 2 * MiB, S3), range_of(S3, S4),
                      range_of(S4, BIG)},
         .reported = BIG - 12 * MiB},
        {.name = "a segment file that continues the partial file is joined, the rest comes by one request",
         .size = BIG, .partial_before = S1, .segments_before = {{S1, S2 - S1}}, .requests = {range_from(S2)},
         .reported = BIG - S2},
        {.name = "segment files that make the file whole: in place without a request",
         .size = BIG, .partial_before = S1,
         .segments_before = {{S1, S2 - S1}, {S2, S3 - S2}, {S3, S4 - S3}, {S4, BIG - S4}}, .requests = {}},
    };
    for (const Case& c : cases) check(c);
}

// A checked file of BIG bytes in segments at five jobs, for the tests that
// drive its requests by hand; they are never sent.
tarvik::api::FileDownloadPlan segmented_plan(const fs::path& dir, const std::string& content) {
    tarvik::api::FileDownloadPlan plan;
    plan.remote_path = "/weights/a.bin";
    plan.output = dir / "a.bin";
    plan.partial = dir / "a.bin.part";
    plan.size = BIG;
    plan.layout = segments::layout(BIG);
    // Several jobs, together with a size and a layout, are what make the download offer segments
    // and not one request for the whole file.
    plan.jobs = 5;
    // Listing the right hash makes finish() check the bytes, so bytes hashed in the wrong order
    // are caught even when the file itself is right.
    plan.md5 = reference_md5(content);
    return plan;
}

tarvik::http::Request never_sent_request(const tarvik::http::Headers& extra) {
    tarvik::http::Request request;
    request.url = "http://127.0.0.1:9/content";
    // The download's own headers are kept, so a test can read back which Range was asked for.
    request.headers = extra;
    return request;
}

// Driven by hand, so that the order of events is the case's: the first
// segment is cut, its retry is answered with the whole file (a new version,
// say), and before that answer's first byte another segment ends in full.
// The hash follows the whole file alone; the segment's bytes (and the old
// prefix) are never part of it.
TEST(FileDownloadEvents, AWholeFileAnswerToARetryIsCheckedAloneWhateverSegmentsEndBeforeItsFirstByte) {
    const TempDir dir;
    const std::string content = pattern_bytes(BIG);
    tarvik::api::FileDownloadPlan plan = segmented_plan(dir.path(), content);
    plan.model_name = "qwen-asr";
    plan.aside = dir / "a.bin.mismatch";
    tarvik::api::FileDownload download(plan, never_sent_request, [](size_t) {});
    // Nothing is on disk yet, so there must be something to fetch; without that, the steps below
    // would have no request to work on.
    ASSERT_TRUE(download.begin());
    // Plays the client's part by calling the handler that the download put on its request. A 206
    // names its range; a 200 has only a length, and it is the status that marks it as the whole
    // file.
    const auto answer = [&](size_t index, long status, int64_t first, int64_t end) {
        tarvik::http::Response response;
        response.status = status;
        response.headers.emplace_back("Content-Length", std::to_string(end - first));
        if (status == 206) {
            response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, end - 1, BIG));
        }
        download.request(index).on_headers(response);
    };
    // Feeds content[first, end) in chunks of at most 1 MiB. The offsets are those of the file, not
    // of the request, so the same helper serves a segment and the whole file.
    const auto body = [&](size_t index, int64_t first, int64_t end) {
        for (int64_t at = first; at < end; at += MiB) {
            download.request(index).on_body(content.data() + at, static_cast<size_t>(std::min(MiB, end - at)));
        }
    };
    const std::optional<size_t> first = download.next_ready();
    ASSERT_TRUE(first);
    // The headers alone are enough to release the other segments, as this plan sets no ramp; the
    // body can stop after 2 MiB.
    answer(*first, 206, 0, S1);
    body(*first, 0, 2 * MiB);
    std::vector<size_t> others;
    while (const std::optional<size_t> other = download.next_ready()) others.push_back(*other);
    // Five segments less the first. This must be an ASSERT, as others[0] to others[3] are used
    // below.
    ASSERT_EQ(others.size(), 4u);
    download.set_back(*first);  // cut after 2 MiB
    download.make_ready(*first);
    // The retry comes back under the same index, so the later events for `*first` belong to the
    // new attempt.
    ASSERT_EQ(download.next_ready(), first);
    answer(*first, 200, 0, BIG);  // the whole file: no byte of it yet
    // The second segment ends between the headers of the whole-file answer and its first byte. At
    // that moment the partial file still holds the old 2 MiB, and the finished segment must not be
    // added to the hash behind them.
    answer(others[0], 206, S1, S2);
    body(others[0], S1, S2);
    download.ended(others[0]);
    // Starts at byte 0, though the retry was set back at 2 MiB, because a 200 carries the whole
    // file.
    body(*first, 0, BIG);
    download.ended(*first);
    // The requests still out are answered to their ends as well, so that none is open when
    // settled() is asked. The index is i + 1 because others[0] has already ended.
    const std::vector<std::pair<int64_t, int64_t>> later = {{S2, S3}, {S3, S4}, {S4, BIG}};
    for (size_t i = 0; i < later.size(); ++i) {
        answer(others[i + 1], 206, later[i].first, later[i].second);
        body(others[i + 1], later[i].first, later[i].second);
        download.ended(others[i + 1]);
    }
    EXPECT_TRUE(download.settled());
    // Throws if the computed hash differs from the listed one, which it would if bytes of a
    // segment or of the old prefix had been counted.
    EXPECT_NO_THROW(download.finish());
    EXPECT_EQ(read_file(plan.output), content);
    EXPECT_FALSE(fs::exists(plan.aside));
}

// The ramp on a clock the test sets: the first segment alone for 200 ms,
// then one probe beside it for as long; all segments start only if the two
// went 1.3 times faster, else the rest comes by one request once the two
// are joined.
TEST(FileDownloadEvents, OtherSegmentsStartOnlyWhenTwoStreamsGoFasterThanOne) {
    struct Case {
        const char* name;
        int64_t probe_bytes;  // of the second segment within the probe's 200 ms (the first sends 5 MiB)
        bool all;
    };
    // Alone, the first segment sends 5 MiB in 200 ms. Beside a probe that also sends 5 MiB, the
    // two make 10 MiB in the same time, twice the rate and above the 6.5 MiB that 1.3 times asks
    // for. With a probe that sends a single byte the rate stays about the same, and the other
    // segments are not started.
    for (const Case& c : {Case{"two streams twice as fast: every segment", 5 * MiB, true},
                          Case{"two streams no faster: the rest by one request", 0, false}}) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string content = pattern_bytes(BIG);
        // The plan's clock reads this variable by reference, so time passes only where the test
        // adds to it. It is declared before the download, which may read it for as long as it
        // lives.
        std::chrono::steady_clock::time_point at{};
        tarvik::api::FileDownloadPlan plan = segmented_plan(dir.path(), content);
        plan.segment_ramp = std::chrono::milliseconds(200);
        plan.clock = [&at] { return at; };
        tarvik::api::FileDownload download(plan, never_sent_request, [](size_t) {});
        ASSERT_TRUE(download.begin());
        std::map<size_t, std::pair<int64_t, int64_t>> asked;  // by index: [first, end)
        // Takes all requests that are ready now and notes the range each asks for, read from its
        // own header. An open range is noted as ending at BIG. An index offered a second time
        // overwrites its older range.
        const auto take_ready = [&] {
            std::vector<size_t> ready;
            while (const std::optional<size_t> index = download.next_ready()) {
                const auto range = tarvik::http::find_header(download.request(*index).headers, "Range");
                const auto [first, end] = asked_range(*range);
                asked[*index] = {first, end.value_or(BIG)};
                ready.push_back(*index);
            }
            return ready;
        };
        const auto answer = [&](size_t index) {
            const auto [first, end] = asked[index];
            tarvik::http::Response response;
            response.status = 206;
            response.headers.emplace_back("Content-Length", std::to_string(end - first));
            response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, end - 1, BIG));
            download.request(index).on_headers(response);
        };
        std::map<size_t, int64_t> sent;  // bytes of each request's body so far
        const auto body = [&](size_t index, int64_t bytes) {
            // Goes on from where this request's last chunk ended, so callers say only how many
            // bytes come next.
            const int64_t from = asked[index].first + sent[index];
            download.request(index).on_body(content.data() + from, static_cast<size_t>(bytes));
            sent[index] += bytes;
        };
        const auto finish_request = [&](size_t index) {
            const auto [first, end] = asked[index];
            // Sends what is left of the range in chunks of at most 1 MiB, then ends the request.
            // `left` is worked out again after each chunk because body() moves `sent` on.
            for (int64_t left = end - first - sent[index]; left > 0; left = end - first - sent[index]) {
                body(index, std::min(left, MiB));
            }
            download.ended(index);
        };
        ASSERT_EQ(take_ready(), std::vector<size_t>{0});
        answer(0);
        // In this and the following steps the clock moves before the bytes are fed, so that they
        // count as having arrived at the new time.
        at += std::chrono::milliseconds(100);
        body(0, 4 * MiB);
        EXPECT_TRUE(take_ready().empty()) << "alone within the ramp";
        at += std::chrono::milliseconds(100);
        // Completes the first 200 ms with 5 MiB in total, the rate the probe is measured against.
        body(0, MiB);
        ASSERT_EQ(take_ready(), std::vector<size_t>{1}) << "one probe beside it";
        answer(1);
        at += std::chrono::milliseconds(100);
        body(0, 5 * MiB);
        at += std::chrono::milliseconds(100);
        // At least one byte goes through even in the slow case: it gives the download an event at
        // the end of the probe's 200 ms, on which it can decide.
        body(1, std::max(c.probe_bytes, int64_t{1}));
        const std::vector<size_t> after_probe = take_ready();
        // When all may start, three segments are left besides the first and the probe: those at
        // 32, 48 and 64 MiB.
        EXPECT_EQ(after_probe.size(), c.all ? 3u : 0u);
        for (const size_t index : after_probe) answer(index);
        // In the slow case, the rest can be asked for only after both running segments have ended
        // and been joined, so they are finished before take_ready() is called again.
        finish_request(0);
        finish_request(1);
        for (const size_t index : after_probe) finish_request(index);
        if (!c.all) {
            const std::vector<size_t> rest = take_ready();
            // The first request is used again under its old index, now for the 33 MiB from byte
            // 33554432 to the end.
            ASSERT_EQ(rest, std::vector<size_t>{0}) << "the rest, by the first request";
            EXPECT_EQ(asked[0], std::make_pair(S2, BIG));
            // The count still stands at the 16 MiB of the first segment; without the reset, body()
            // would start 16 MiB too far into the new range.
            sent[0] = 0;
            answer(0);
            finish_request(0);
        }
        EXPECT_TRUE(download.settled());
        EXPECT_NO_THROW(download.finish());
        EXPECT_EQ(read_file(plan.output), content);
        // Segment files that have been joined must be gone and the partial file renamed, so the
        // target is the one entry left.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename(), "a.bin") << "nothing else is left";
        }
    }
}

}  // namespace
