// The local service's store across restarts: a data directory of the older
// JSON layout is taken over once, week-old upload sessions are dropped at
// start, and a service killed at any moment of an upload comes back with
// every completed upload intact and the interrupted one resumable. The
// service is a child process on the local port, stopped on every way out.
#ifdef TARVIK_LOCAL_SERVICE
#include <sqlite3.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

// start() has the service create this model, and upload(), content() and listing() work on it
// alone; a test that needs another model makes its own requests.
constexpr const char* MODEL = "store-model";

// Gives null when no answer came and a discarded value when the body is not JSON, since parsing is
// told not to throw. Calling value() on either one throws, so a dead connection fails the test
// instead of passing for an error code.
Json envelope(const httplib::Result& result) {
    if (!result) return Json();
    return Json::parse(result->body, nullptr, false);
}

// Encodes the slash and nothing else, so "sub/c.bin" becomes "sub%2Fc.bin". A path with a space, a
// percent sign or an ampersand would need more than this.
std::string escaped(const std::string& path) {
    std::string out;
    for (const char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// Lowercase hex names of the blob files present.
std::set<std::string> blob_files(const fs::path& data) {
    std::set<std::string> out;
    // The iterator throws when the blobs directory is missing, so call this only once a service
    // has created it. The directories between are dropped from the result, which can then be
    // compared directly with a set of reference_md5() values.
    for (const auto& item : fs::recursive_directory_iterator(data / "blobs")) {
        if (item.is_regular_file()) out.insert(item.path().filename().string());
    }
    return out;
}

size_t regular_files_under(const fs::path& dir) {
    size_t count = 0;
    // A directory that does not exist counts as empty; without this check the iterator below would
    // throw.
    if (!fs::exists(dir)) return 0;
    for (const auto& item : fs::recursive_directory_iterator(dir)) count += item.is_regular_file() ? 1 : 0;
    return count;
}

// Each test starts the service as often as it needs on the same data_, so whatever one process
// hands to the next goes through that directory. The service is a local of the test body and is
// therefore gone before the fixture removes the directories. All the tests use one fixed port,
// hence the PortLock at the top of each.
class LocalServiceStore : public ::testing::Test {
protected:
    void SetUp() override { write_server_conf(home_, TEST_SERVER_CONF); }

    // The default argument silences request logging. A test that reads requests from the log must
    // pass an empty list, as start({}) does, because the list replaces the default rather than
    // adding to it.
    std::unique_ptr<LocalServiceProcess> start(std::vector<std::string> extra = {"--quiet"}) {
        // The model option goes in front of the caller's, so a caller can add a second
        // --create-model and have both models.
        extra.insert(extra.begin(), {"--create-model", MODEL});
        return std::make_unique<LocalServiceProcess>(TARVIK_LOCAL_SERVICE, data_, work_ / "service.log", LOCAL_PORT,
                                                     TEST_API_KEY, extra);
    }

    // Runs the real command line client. Its chunk size of 1048576 decides how many parts a file
    // takes: 2 * 1048576 + 4321 bytes go as three. The --debug trace in the run's output is what
    // traced_parts() reads.
    RunResult upload(const fs::path& local, const std::string& remote) {
        return run_tarvik({"models", "upload", MODEL, local.string(), "-r", remote, "-c", "1048576", "--debug", "local"},
                          RunOptions{home_, {}, work_.path(), ""});
    }

    // Opens a new connection for each call, so it works the same before and after a restart. The
    // envelope comes back whatever its code is, and callers have to check that themselves.
    Json get(const std::string& target) {
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        client.set_tcp_nodelay(true);  // no wait for a delayed ACK between the request's writes
        return envelope(client.Get((API_BASE + target).c_str(), {{"apikey", TEST_API_KEY}}));
    }

    // No answer and any status other than 200 both give nullopt, so an empty file, which gives an
    // empty string, stays distinct from a missing one.
    std::optional<std::string> content(const std::string& path) {
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        client.set_tcp_nodelay(true);
        const auto result = client.Get(
            (API_BASE + "/models/" + MODEL + "/files/content?path=" + escaped(path)).c_str(),
            {{"apikey", TEST_API_KEY}});
        if (!result || result->status != 200) return std::nullopt;
        return result->body;
    }

    /// The draft's files as path -> content hash.
    std::map<std::string, std::string> listing() {
        const Json listed = get(std::string("/models/") + MODEL + "/files?path=");
        std::map<std::string, std::string> out;
        // An answer without "data" yields an empty map, the same as a model without files. The
        // keys keep the service's leading slash, as in "/crash/a.txt".
        for (const Json& entry : listed.value("data", Json::array())) {
            out[entry.value("filePath", "")] = entry.value("contentHash", "");
        }
        return out;
    }

    // work_ and storage_ must stay declared above home_ and data_, whose initialisers use them;
    // members are initialised in order of declaration.
    TempDir work_;
    // The service syncs what it stores; a killed process loses nothing of
    // the page cache, so memory-backed storage means the same here and
    // keeps a busy disk from setting the pace.
    TempDir storage_{memory_backed_tmp()};
    fs::path home_ = work_ / "home";
    fs::path data_ = storage_ / "data";
};

// Stored content whose database is gone (deleted, or left empty by a
// crash or a mistake) is never taken for strays: the service refuses to
// start and deletes nothing; with its database back it serves the files.
TEST_F(LocalServiceStore, ContentWithoutItsDatabaseStopsTheStartAndIsNeverDeleted) {
    PortLock lock(LOCAL_PORT);
    write_file(work_ / "a.txt", "kept content\n");
    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        const RunResult run = upload(work_ / "a.txt", "a.txt");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    // Counted after the block above has ended its service, so nothing is still writing. Both
    // refused starts are held to this number.
    const size_t blobs = regular_files_under(data_ / "blobs");
    ASSERT_GT(blobs, 0u);
    // The database moves out of data_ but stays under the same temporary directory, so the rename
    // does not cross file systems and can be undone below.
    fs::rename(data_ / "service.db", storage_ / "service.db.saved");
    // The first pass has no service.db at all, the second a file of zero bytes. SQLite opens an
    // empty file as a valid new database, so the second case cannot be told by an open that fails.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "an empty database" : "no database");
        if (empty) write_file(data_ / "service.db", "");
        auto refused = start();
        EXPECT_FALSE(refused->ready());
        EXPECT_NE(refused->log().find("refusing to start"), std::string::npos) << refused->log();
        EXPECT_EQ(regular_files_under(data_ / "blobs"), blobs);
        refused->stop();
    }
    fs::remove(data_ / "service.db");
    fs::rename(storage_ / "service.db.saved", data_ / "service.db");
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    // Reading the bytes back shows more than the blob count does: the restored database still
    // leads to the content that the refused starts left in place.
    EXPECT_EQ(content("/a.txt"), std::optional<std::string>("kept content\n"));
}

// Writes the old layout by hand, lets one start import it, finishes the imported session through
// the API, then starts again with a fresh state.json to show that the import does not repeat.
TEST_F(LocalServiceStore, AnOlderDataDirectoryIsImportedOnceAndItsFilesKeptAsABackup) {
    PortLock lock(LOCAL_PORT);
    // The older layout: the catalogue in state.json, an open session in
    // sessions/, its first part received, the content stored by hash.
    const std::string readme = "# old model\n";
    // Ten bytes at a chunk size of 4 make three parts, "0123", "4567" and "89". The session below
    // declares the same numbers, and the first part is already on disk.
    const std::string weights = "0123456789";
    const std::string readme_md5 = reference_md5(readme);
    const std::string weights_md5 = reference_md5(weights);
    // A blob lies in a directory named by the first two hex digits of its hash. The draft and
    // version v1 both name this hash, so one file serves the two.
    write_file(data_ / "blobs" / readme_md5.substr(0, 2) / readme_md5, readme);
    const Json state = {
        {"nextModelId", 5},
        {"models",
         Json::array({{{"id", 3},
                       {"name", "old-model"},
                       {"taskType", "asr"},
                       {"createdBy", "someone"},
                       {"createdAt", "2026-01-01T00:00:00Z"},
                       {"updatedAt", "2026-01-02T00:00:00Z"},
                       {"draft", {{"README.md", {{"hash", readme_md5}, {"size", readme.size()}, {"updatedAt", "t1"}}}}},
                       {"versions",
                        Json::array({{{"name", "v1"},
                                      {"createdAt", "t0"},
                                      {"files", {{"README.md", {{"hash", readme_md5}, {"size", readme.size()}}}}}}})}}})}};
    write_file(data_ / "state.json", state.dump());
    // The key is the MD5 of model id, path, content hash, size and chunk size, joined by newlines:
    // here 3, weights.bin, the hash, 10 and 4. It appears both in the session's file entry and as
    // the directory of the received parts, and the two have to agree for part 1 to be found.
    const std::string key = reference_md5("3\nweights.bin\n" + weights_md5 + "\n10\n4");
    const Json open_session = {
        {"id", "00112233aabbccdd"}, {"modelId", 3}, {"modelName", "old-model"}, {"chunkSize", 4},
        {"completed", false},       {"createdAt", "2026-01-03T00:00:00Z"},
        {"files", Json::array({{{"fileId", "1"}, {"declaredPath", "/weights.bin"}, {"path", "weights.bin"},
                                {"hash", weights_md5}, {"size", 10}, {"partCount", 3}, {"reuse", false},
                                {"key", key}}})}};
    write_file(data_ / "sessions" / "00112233aabbccdd.json", open_session.dump());
    // A completed session of the old layout, set beside the open one to show that the import tells
    // them apart.
    const Json done_session = {{"id", "99887766aabbccdd"}, {"modelId", 3},         {"modelName", "old-model"},
                               {"chunkSize", 4},           {"completed", true},    {"summary", {{"status", "completed"}}},
                               {"files", Json::array()},   {"createdAt", "2026-01-01T00:00:00Z"}};
    write_file(data_ / "sessions" / "99887766aabbccdd.json", done_session.dump());
    write_file(data_ / "parts" / "3" / key / "1", "0123");

    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        const Json detail = get("/models/old-model");
        // The default given to value() is the code that would fail the check: 1 where success is
        // expected, 0 where a refusal is. An answer that lacks a code therefore cannot pass in
        // either direction.
        ASSERT_EQ(detail.value("code", 1), 0) << detail.dump();
        EXPECT_EQ(detail["data"]["taskType"], "asr");
        EXPECT_EQ(detail["data"]["readmeContent"], readme);
        // The old catalogue names one version, v1, yet two entries are expected here.
        EXPECT_EQ(detail["data"]["versions"].size(), 2U) << detail.dump();
        EXPECT_EQ(get("/models/old-model?modelVersion=v1")["data"]["fileCount"], 1);
        const Json session = get("/upload-sessions/00112233aabbccdd");
        ASSERT_EQ(session.value("code", 1), 0) << session.dump();
        // The imported session knows about part 1 from the file placed under parts/, since the
        // session's own JSON lists no received parts.
        EXPECT_EQ(session["data"]["files"][0]["uploadedParts"], Json::array({1}));
        EXPECT_EQ(get("/upload-sessions/99887766aabbccdd").value("code", 0), 1);  // completed: not kept

        // The rest of the open session's parts, then its completion.
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        // Sends only bytes 4 to 7 and 8 to 9. The completion can succeed only if the "0123" from
        // the old layout is joined with them.
        for (const auto& [n, body] : std::vector<std::pair<int, std::string>>{{2, "4567"}, {3, "89"}}) {
            const auto put = client.Put(
                (API_BASE + "/upload-sessions/00112233aabbccdd/files/1/parts/" + std::to_string(n)).c_str(),
                {{"apikey", TEST_API_KEY}}, body, "application/octet-stream");
            ASSERT_EQ(envelope(put).value("code", 1), 0) << (put ? put->body : "no answer");
        }
        const Json completed = envelope(client.Post(
            (API_BASE + "/upload-sessions/00112233aabbccdd/complete").c_str(), {{"apikey", TEST_API_KEY}}, "{}",
            "application/json"));
        ASSERT_EQ(completed.value("code", 1), 0) << completed.dump();

        // A model created now gets an id the old catalogue never used.
        const Json created = envelope(client.Post((API_BASE + "/admin/models").c_str(), {{"apikey", TEST_API_KEY}},
                                                  R"({"modelName":"new-model"})", "application/json"));
        ASSERT_EQ(created.value("code", 1), 0) << created.dump();
    }
    // The import renames its sources rather than deleting them, and the .imported names are what
    // remains as the backup.
    EXPECT_FALSE(fs::exists(data_ / "state.json"));
    EXPECT_TRUE(fs::exists(data_ / "state.json.imported"));
    EXPECT_TRUE(fs::exists(data_ / "sessions.imported" / "00112233aabbccdd.json"));

    // A state.json that turns up later is not imported again.
    write_file(data_ / "state.json", Json({{"models", Json::array({{{"id", 9}, {"name", "late-model"}}})}}).dump());
    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    // Code 1 means the model is unknown: the late catalogue was left alone.
    EXPECT_EQ(get("/models/late-model").value("code", 0), 1);
    EXPECT_EQ(content("weights.bin"), std::nullopt);  // another model's file
    httplib::Client client("127.0.0.1", LOCAL_PORT);
    const auto weights_back = client.Get(
        (API_BASE + "/models/old-model/files/content?path=weights.bin").c_str(), {{"apikey", TEST_API_KEY}});
    ASSERT_TRUE(weights_back);
    // These bytes were joined from a part of the old layout and two sent after the import, and
    // they are read after another restart.
    EXPECT_EQ(weights_back->body, weights);
    EXPECT_EQ(regular_files_under(data_ / "parts"), 0U);
    EXPECT_EQ(get("/models/new-model").value("code", 1), 0);
}

TEST_F(LocalServiceStore, SessionsUntouchedForAWeekAreDroppedAtStartWithTheirParts) {
    PortLock lock(LOCAL_PORT);
    // Both files are eight bytes at a chunk size of 4, so each needs two parts. Sending just the
    // first leaves a session that is open and has something on disk to lose.
    const auto request = [](const std::string& path, const std::string& body) {
        return Json({{"modelName", MODEL},
                     {"chunkSize", 4},
                     {"files", Json::array({{{"path", path}, {"size", body.size()}, {"contentHash", reference_md5(body)}}})}});
    };
    std::string stale;
    std::string recent;
    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        // Gives an empty id when the service refuses the session, which the assertions below catch
        // before the id is used in a path or in SQL.
        const auto open = [&](const Json& body) {
            const Json plan = envelope(client.Post((API_BASE + "/upload-sessions").c_str(),
                                                   {{"apikey", TEST_API_KEY}}, body.dump(), "application/json"));
            return plan.value("code", 1) == 0 ? plan["data"].value("sessionId", "") : "";
        };
        const auto put_first_part = [&](const std::string& id, const std::string& bytes) {
            const auto put = client.Put((API_BASE + "/upload-sessions/" + id + "/files/1/parts/1").c_str(),
                                        {{"apikey", TEST_API_KEY}}, bytes, "application/octet-stream");
            return envelope(put).value("code", 1) == 0;
        };
        stale = open(request("old.bin", "abcdefgh"));
        recent = open(request("new.bin", "ijklmnop"));
        ASSERT_FALSE(stale.empty());
        ASSERT_FALSE(recent.empty());
        ASSERT_TRUE(put_first_part(stale, "abcd"));
        ASSERT_TRUE(put_first_part(recent, "ijkl"));
    }
    // Eight days pass for one of them.
    sqlite3* db = nullptr;
    // The service has stopped with the end of the block above, so the test has the database to
    // itself.
    ASSERT_EQ(sqlite3_open((data_ / "service.db").c_str(), &db), SQLITE_OK);
    // touched_at counts seconds: 8 * 86400 is 691200, one day past the week. Only the stale
    // session is moved back, and the recent one serves as the control.
    const std::string sql = "UPDATE sessions SET touched_at = touched_at - 8 * 86400 WHERE id = '" + stale + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // An UPDATE that matches no row still returns SQLITE_OK. Without this check a wrong id would
    // show up only later, as a session that was not dropped.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    // One part for each session. The count of 1 after the restart has meaning only against this
    // starting point.
    ASSERT_EQ(regular_files_under(data_ / "parts"), 2U);

    auto service = start();
    ASSERT_TRUE(service->ready()) << service->log();
    EXPECT_EQ(get("/upload-sessions/" + stale).value("code", 0), 1);
    const Json kept = get("/upload-sessions/" + recent);
    ASSERT_EQ(kept.value("code", 1), 0) << kept.dump();
    EXPECT_EQ(kept["data"]["files"][0]["uploadedParts"], Json::array({1}));
    EXPECT_EQ(regular_files_under(data_ / "parts"), 1U);  // the stale session's part is gone
    // A new upload of the stale session's file starts from nothing.
    httplib::Client client("127.0.0.1", LOCAL_PORT);
    // Path, size, hash and chunk size are the same as in the stale session, so a part left behind
    // by it would be offered again here. An empty list shows that none was.
    const Json again = envelope(client.Post((API_BASE + "/upload-sessions").c_str(), {{"apikey", TEST_API_KEY}},
                                            request("old.bin", "abcdefgh").dump(), "application/json"));
    EXPECT_EQ(again["data"]["files"][0]["uploadedParts"], Json::array()) << again.dump();
}

// Part numbers of the part uploads that a run traced, by file id.
std::set<std::pair<std::string, int>> traced_parts(const std::string& out) {
    // The first group is the file id and the second the part number, so a trace line ending in
    // /files/1/parts/3 gives the pair ("1", 3). A part traced twice is kept once.
    static const std::regex PUT_LINE(R"(\[debug\] PUT \S+/files/([^/\s]+)/parts/(\d+))");
    std::set<std::pair<std::string, int>> parts;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), PUT_LINE); it != std::sregex_iterator(); ++it) {
        parts.emplace((*it)[1], std::stoi((*it)[2]));
    }
    return parts;
}

// Parts that the service logged as received, in the log after `offset`.
std::set<std::pair<std::string, int>> received_parts(const std::string& log, size_t offset) {
    // The status 200 has to follow the part number, so a part that the service refused does not
    // count as received.
    static const std::regex PUT_LINE(R"(PUT \S+/files/([^/\s]+)/parts/(\d+) 200)");
    std::set<std::pair<std::string, int>> parts;
    // substr() throws when the start lies beyond the end, so the offset is cut to the log's
    // length; a shorter log then gives an empty set.
    const std::string tail = log.substr(std::min(offset, log.size()));
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), PUT_LINE); it != std::sregex_iterator(); ++it) {
        parts.emplace((*it)[1], std::stoi((*it)[2]));
    }
    return parts;
}

// Counts the places where the API path follows a space, starting at the offset. An offset beyond
// the log's end gives 0, because find() then finds nothing.
size_t request_lines(const std::string& log, size_t offset) {
    size_t count = 0;
    for (size_t at = log.find(" " + API_BASE + "/", offset); at != std::string::npos; at = log.find(" " + API_BASE + "/", at + 1)) ++count;
    return count;
}

// In each round an upload is killed part way, the restarted service must hold either the old files
// or the new ones in full, and a second run of the same upload must finish the work. That finished
// state is what the next round is measured against.
TEST_F(LocalServiceStore, KilledAtRandomMomentsOfUploadsItComesBackConsistentAndResumable) {
    PortLock lock(LOCAL_PORT);
    const fs::path source = work_ / "source";
    const fs::path log_path = work_ / "service.log";
    // Fixed seed: a failure can be replayed.
    std::mt19937 random(20261216);
    std::map<std::string, std::string> expected;  // model path -> content, as last completed
    // With parts of 1048576 bytes big.bin takes three and the other four files take one each, down
    // to a file of a single byte. A change here must be carried over to requests_per_upload.
    const std::vector<std::pair<std::string, size_t>> layout = {
        {"big.bin", 2 * 1048576 + 4321}, {"a.txt", 100}, {"b.txt", 20000}, {"sub/c.bin", 65536}, {"sub/d.bin", 1}};
    // Opening the session, three parts of big.bin, four single parts and the completion: 9
    // requests.
    const size_t requests_per_upload = 1 + 3 + 4 + 1;

    // Logging requests: the log says how far an upload got. Each round's
    // restarted service serves the next round.
    auto service = start({});
    ASSERT_TRUE(service->ready()) << service->log();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // New content every round: every part is sent, and completing it
        // replaces (and collects) the previous round's.
        std::map<std::string, std::string> next;
        for (const auto& [path, size] : layout) {
            std::string bytes(size, '\0');
            for (char& c : bytes) c = static_cast<char>(random() & 0xffU);
            write_file(source / path, bytes);
            // The upload goes to "crash", and listing() reports paths with a leading slash, so the
            // keys are built in that form to be compared directly.
            next["/crash/" + path] = bytes;
        }

        // Taken before the upload starts, so that requests of earlier rounds are not counted as
        // progress of this one.
        const size_t offset = service->log().size();
        // Both ends are included: 0 kills without waiting for a request, 9 waits until the
        // completion itself has been logged.
        const size_t kill_after = std::uniform_int_distribution<size_t>(0, requests_per_upload)(random);
        // Up to 4 ms more after the awaited log line, so that the kill also falls inside the next
        // request and not just at the point where one was logged.
        const int jitter_us = std::uniform_int_distribution<int>(0, 4000)(random);

        // The uploader thread writes this result, so it must not be read before the join below.
        RunResult interrupted;
        std::thread uploader([&] { interrupted = upload(source, "crash"); });
        // An upload that fails early may never log enough requests. The deadline ends the wait
        // after 60 seconds, and the kill then goes ahead.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (request_lines(service->log(), offset) < kill_after && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(jitter_us));
        // Read before the kill, so it lists only what had surely been received. A part that
        // arrives between this line and the kill is missing from it, and the check on parts sent
        // again then makes no claim about that part.
        const std::string log_before_kill = service->log();
        service->kill();
        uploader.join();
        const auto delivered = received_parts(log_before_kill, offset);

        // Back up: every file holds what one completed upload gave it.
        service = start({});
        ASSERT_TRUE(service->ready()) << service->log();
        const auto listed = listing();
        // The client's exit status alone does not settle this: the kill may fall after the service
        // has stored the completion but before the client has its answer. In that case the listing
        // decides, and it must show the new hash for every file.
        const bool completed_before_kill = interrupted.status == 0 || (!listed.empty() && [&] {
            for (const auto& [path, bytes] : next) {
                if (listed.count(path) == 0 || listed.at(path) != reference_md5(bytes)) return false;
            }
            return true;
        }());
        // It is one state or the other. A listing that mixes the two rounds counts as not
        // completed and then fails against the old hashes. When the first upload is cut short,
        // expected is still empty and so must the listing be.
        const auto& holds = completed_before_kill ? next : expected;
        ASSERT_EQ(listed.size(), holds.size()) << log_before_kill;
        for (const auto& [path, bytes] : holds) {
            ASSERT_EQ(listed.count(path), 1U) << path;
            EXPECT_EQ(listed.at(path), reference_md5(bytes)) << path;
            // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of
            // random bytes. A file that cannot be read gives nullopt, which equals no string.
            EXPECT_TRUE(content(path) == bytes) << path;
        }

        // The same upload again completes, sending only what the service
        // had not received.
        const RunResult rerun = upload(source, "crash");
        ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << service->log();
        // Parts are matched by file id and number, which relies on both runs giving the same ids
        // to the same files; the source directory is unchanged between them.
        for (const auto& part : traced_parts(rerun.out)) {
            EXPECT_EQ(delivered.count(part), 0U) << "part " << part.second << " of file " << part.first << " sent again";
        }
        expected = next;
        const auto after = listing();
        ASSERT_EQ(after.size(), expected.size());
        std::set<std::string> referenced;
        for (const auto& [path, bytes] : expected) {
            // at() would throw on a missing path and end the test there; the empty string reports
            // it as a plain mismatch instead.
            EXPECT_EQ(after.count(path) ? after.at(path) : "", reference_md5(bytes)) << path;
            EXPECT_TRUE(content(path) == bytes) << path;
            referenced.insert(reference_md5(bytes));
        }
        // No blob outlives its references, and no part its upload.
        EXPECT_EQ(blob_files(data_), referenced);
        EXPECT_EQ(regular_files_under(data_ / "parts"), 0U);
    }
}

TEST_F(LocalServiceStore, OnePartFilesAreCheckedByTheHashTheyArrivedWithOrReadOnceWhenItPredatesKeptHashes) {
    PortLock lock(LOCAL_PORT);
    const std::string first = "first file's content";
    const std::string second = "second file content!";
    const std::string wrong = "same size, wrong one";
    // All three strings are 20 bytes long. The wrong content thus passes any check of size, and
    // only its hash can give it away.
    ASSERT_EQ(second.size(), wrong.size());
    const auto post = [](httplib::Client& client, const std::string& target, const std::string& body) {
        return envelope(client.Post((API_BASE + target).c_str(), {{"apikey", TEST_API_KEY}}, body, "application/json"));
    };
    // The file number is the position in the session's request, counted from 1. Part 1 is the
    // whole file, since 20 bytes fit in one chunk.
    const auto put = [](httplib::Client& client, const std::string& id, int file, const std::string& bytes) {
        return envelope(client.Put(
            (API_BASE + "/upload-sessions/" + id + "/files/" + std::to_string(file) + "/parts/1").c_str(),
            {{"apikey", TEST_API_KEY}}, bytes, "application/octet-stream"));
    };
    std::string id;
    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        const Json request = {
            {"modelName", MODEL},
            {"chunkSize", 1048576},
            {"files", Json::array({{{"path", "one/a.txt"}, {"size", first.size()}, {"contentHash", reference_md5(first)}},
                                   {{"path", "one/b.txt"}, {"size", second.size()}, {"contentHash", reference_md5(second)}}})}};
        const Json plan = post(client, "/upload-sessions", request.dump());
        ASSERT_EQ(plan.value("code", 1), 0) << plan.dump();
        id = plan["data"]["sessionId"];
        ASSERT_EQ(put(client, id, 1, first).value("code", 1), 0);
        // The wrong bytes are accepted here: a part is not refused for differing from the declared
        // hash, and the mismatch comes out at completion.
        ASSERT_EQ(put(client, id, 2, wrong).value("code", 1), 0);
    }
    // Back to the schema that kept no hashes with the parts: the parts it
    // holds have none when the service starts again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "service.db").c_str(), &db), SQLITE_OK);
    // Both statements are needed to imitate the old schema: the column goes, and user_version
    // drops to 1 so that the file also says it is old. The parts themselves stay on disk.
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE held_parts DROP COLUMN hash; PRAGMA user_version = 1;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    {
        auto service = start();
        ASSERT_TRUE(service->ready()) << service->log();
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        // Read once: the wrong part is found without a kept hash.
        Json completed = post(client, "/upload-sessions/" + id + "/complete", "{}");
        EXPECT_EQ(completed.value("code", 0), 1) << completed.dump();
        // The message has to name the file that failed and leave out the good one, so a user knows
        // what to send again. The paths carry a leading slash although the request declared them
        // without.
        EXPECT_NE(completed.value("message", "").find("/one/b.txt"), std::string::npos) << completed.dump();
        EXPECT_EQ(completed.value("message", "").find("/one/a.txt"), std::string::npos) << completed.dump();
        // Sent again, wrong and then right: checked by the hash it arrived with.
        ASSERT_EQ(put(client, id, 2, wrong).value("code", 1), 0);
        completed = post(client, "/upload-sessions/" + id + "/complete", "{}");
        EXPECT_EQ(completed.value("code", 0), 1) << completed.dump();
        EXPECT_NE(completed.value("message", "").find("/one/b.txt"), std::string::npos) << completed.dump();
        // The same part number is sent a third time and replaces what was held. This works because
        // a refused completion leaves the session open, with the good part of a.txt still in
        // place.
        ASSERT_EQ(put(client, id, 2, second).value("code", 1), 0);
        completed = post(client, "/upload-sessions/" + id + "/complete", "{}");
        ASSERT_EQ(completed.value("code", 1), 0) << completed.dump();
        EXPECT_TRUE(content("one/a.txt") == first);
        EXPECT_TRUE(content("one/b.txt") == second);
        // The wrong content was received three times in all, and none of it may have become a
        // blob.
        EXPECT_EQ(blob_files(data_), (std::set<std::string>{reference_md5(first), reference_md5(second)}));
        EXPECT_EQ(regular_files_under(data_ / "parts"), 0U);
        EXPECT_EQ(regular_files_under(data_ / "tmp"), 0U);
    }
    ASSERT_EQ(sqlite3_open((data_ / "service.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The file was set back to 1 above, so reading 3 shows that the start brought the schema
    // forward again.
    EXPECT_EQ(sqlite3_column_int(statement, 0), 3);  // migrated
    // The statement must be finalised first, because sqlite3_close() refuses to close a connection
    // that still has one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// A session whose plan reuses stored content keeps that content while it is
// open: deleting the file (or the model) that held it does not make the
// completion fail, and the reused file comes back with its bytes. Once
// nothing names the content any more, its blob goes.
TEST_F(LocalServiceStore, ContentAnOpenSessionReusesStaysWhenItsHolderIsDeletedBeforeTheCompletion) {
    PortLock lock(LOCAL_PORT);
    const std::string bytes = "content held by one file, reused by another";
    const std::string hash = reference_md5(bytes);
    // The default of -1 is neither success (0) nor refusal (1), so an answer without a code
    // matches neither. The result is taken by value so that a request can be passed in directly.
    const auto call = [](httplib::Result result) { return envelope(result).value("code", -1); };
    // The model and path vary while size and hash stay the same, which is what lets the second
    // session find the content of the first.
    const auto session_for = [&](const std::string& model, const std::string& path) {
        return Json({{"modelName", model},
                     {"chunkSize", 1048576},
                     {"files", Json::array({{{"path", path}, {"size", bytes.size()}, {"contentHash", hash}}})}})
            .dump();
    };
    // In the first case the holder is in the same model as the reusing file and goes by its path;
    // in the second it is in a model of its own, which is deleted whole.
    const struct Case {
        const char* name;
        const char* holder_model;
        std::string delete_holder;
    } cases[] = {
        {"the path that held it is deleted", MODEL, std::string("/models/") + MODEL + "/files?path=held.bin"},
        {"the model that held it is deleted", "holder-model", "/models/holder-model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case begins with an empty data directory, so the blob sets compared below hold
        // nothing from the case before. The previous service ended with its loop pass and no
        // longer uses these files.
        fs::remove_all(data_, ignored);
        auto service = start({"--quiet", "--create-model", "holder-model"});
        ASSERT_TRUE(service->ready()) << service->log();
        httplib::Client client("127.0.0.1", LOCAL_PORT);
        const httplib::Headers key{{"apikey", TEST_API_KEY}};
        const auto post = [&](const std::string& target, const std::string& body) {
            return envelope(client.Post((API_BASE + target).c_str(), key, body, "application/json"));
        };
        // The holder stores the content.
        const Json first = post("/upload-sessions", session_for(c.holder_model, "held.bin"));
        ASSERT_EQ(first.value("code", 1), 0) << first.dump();
        const std::string first_id = first["data"]["sessionId"];
        ASSERT_EQ(call(client.Put((API_BASE + "/upload-sessions/" + first_id + "/files/1/parts/1").c_str(), key, bytes,
                                  "application/octet-stream")),
                  0);
        ASSERT_EQ(post("/upload-sessions/" + first_id + "/complete", "{}").value("code", 1), 0);
        // A second session plans to reuse it; then its holder goes.
        const Json second = post("/upload-sessions", session_for(MODEL, "reused.bin"));
        ASSERT_EQ(second.value("code", 1), 0) << second.dump();
        // Everything below depends on this: with "reuse" the second session is never sent a part,
        // so its completion can draw only on the stored blob.
        ASSERT_EQ(second["data"]["files"][0].value("action", ""), "reuse") << second.dump();
        // From here until the completion the open session is the only thing that names the
        // content.
        ASSERT_EQ(call(client.Delete((API_BASE + c.delete_holder).c_str(), key)), 0);

        const Json completed = post("/upload-sessions/" + second["data"].value("sessionId", "") + "/complete", "{}");
        ASSERT_EQ(completed.value("code", 1), 0) << completed.dump();
        EXPECT_EQ(content("reused.bin"), bytes);
        EXPECT_EQ(blob_files(data_), std::set<std::string>{hash});
        // Deleted in its turn, the file takes its content along.
        ASSERT_EQ(call(client.Delete((API_BASE + "/models/" + MODEL + "/files?path=reused.bin").c_str(), key)), 0);
        // The blob goes with the delete request itself, without a restart. The blobs directory has
        // to remain, even when empty, for blob_files() to read it.
        EXPECT_EQ(blob_files(data_), std::set<std::string>{});
    }
}

#endif  // TARVIK_LOCAL_SERVICE

}  // namespace
