// The local service's store, driven directly: what a model, its files, its
// versions, the blobs, the upload sessions and the held parts look like
// after each change, across a reopening, and from a database of the older
// schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"
#include "store.hpp"
#include "support/run_binary.hpp"

using namespace svc;
using testing_support::TempDir;

namespace {

constexpr const char* KEY_A = "0123456789abcdef0123456789abcdef";
constexpr const char* KEY_B = "fedcba9876543210fedcba9876543210";

Model model_named(const std::string& name) {
    Model model;
    model.name = name;
    model.task_type = "text-generation";
    model.ai_framework = "PyTorch";
    model.created_by = "local";
    model.license = "MIT";
    model.description = "a test model";
    model.created_at = "2024-01-01 00:00:00";
    model.updated_at = model.created_at;
    return model;
}

// The default size serves tests that look at paths and hashes; those that add up sizes pass their
// own.
FileRecord record(const std::string& hash, uint64_t size = 1) { return FileRecord{hash, size, "2024-01-02 00:00:00"}; }

SessionFile session_file(const std::string& id, const std::string& path, const std::string& key) {
    // The values derive from the path: "c" gives the declared path "/c" and the hash "hash-of-c".
    // Size and part count are fixed and are not worked out from a session's chunk size.
    return SessionFile{id, "/" + path, path, "hash-of-" + path, 10, 2, false, key};
}

std::vector<std::string> paths_of(const Manifest& files) {
    std::vector<std::string> out;
    // Keeps the manifest's own order, so comparing the result with a list checks the order as well
    // as the contents.
    for (const auto& [path, file] : files) out.push_back(path);
    return out;
}

// Every test starts from a new store that already holds the model "m". The members depend on one
// another in declaration order: directory, file path, store, then the model added to it.
class ServiceStore : public ::testing::Test {
protected:
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "service.db";
    Store store_{file_};
    int64_t model_ = store_.add_model(model_named("m"));
};

TEST(ServiceStoreFile, ANewStoreSaysSoAndAReopenedOneKeepsWhatWasCommitted) {
    TempDir dir;
    const auto file = dir / "service.db";
    int64_t model = 0;
    {
        // The inner block closes this store before the file is opened again, so what is read later
        // comes from disk and not from the same connection.
        Store store(file);
        EXPECT_TRUE(store.created());
        model = store.add_model(model_named("m"));
        {
            // This transaction needs its own block: it must have ended before the next one starts
            // on the same connection.
            Transaction transaction(store.db());
            store.put_draft_file(model, "kept.bin", record("h1", 5));
            transaction.commit();
        }
        // Left without a commit. It is declared after the store and so destroyed before it, which
        // undoes "rolled-back.bin" while the connection is still open.
        Transaction transaction(store.db());
        store.put_draft_file(model, "rolled-back.bin", record("h2"));
    }
    Store store(file);
    EXPECT_FALSE(store.created());
    EXPECT_EQ(store.model("m")->id, model);
    EXPECT_EQ(paths_of(store.files(model, DRAFT_ID)), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(store.file(model, DRAFT_ID, "kept.bin")->size, 5u);
}

TEST_F(ServiceStore, ModelsTakeIdsInOrderAboveAnyReservedOne) {
    EXPECT_EQ(model_, 1);
    // Ids up to 41 count as taken from here on, so the next model gets 42 although just one model
    // exists.
    store_.reserve_model_ids(41);
    const int64_t next = store_.add_model(model_named("n"));
    EXPECT_EQ(next, 42);
    store_.reserve_model_ids(10);  // never lowers what was handed out
    EXPECT_EQ(store_.add_model(model_named("o")), 43);
    EXPECT_EQ(store_.model(next)->name, "n");
    EXPECT_EQ(store_.model("n")->id, next);
    EXPECT_FALSE(store_.model("absent"));
    EXPECT_FALSE(store_.model(int64_t{999}));
    std::vector<std::string> names;
    for (const Model& model : store_.models()) names.push_back(model.name);
    EXPECT_EQ(names, (std::vector<std::string>{"m", "n", "o"}));
}

TEST_F(ServiceStore, FilesUnderAPrefixAreTheRecordsWhosePathStartsWithIt) {
    // The paths are laid out of order and sit close to the prefixes. "ab" starts with "a" but not
    // with "a/", and it sorts after "a/c/d" because '/' is a lower byte than 'b'.
    for (const char* path : {"a", "a/b", "a/c/d", "ab", "b", "\xff\xff/x", "\xff"}) {
        store_.put_draft_file(model_, path, record(std::string("hash-") + path));
    }
    const struct {
        // A range scan could end "a/" at "a0", the last byte raised by one. A 0xff byte cannot be
        // raised, so those prefixes need another way to end.
        const char* prefix;
        std::vector<std::string> paths;
    } cases[] = {
        {"", {"a", "a/b", "a/c/d", "ab", "b", "\xff", "\xff\xff/x"}},
        {"a", {"a", "a/b", "a/c/d", "ab"}},
        {"a/", {"a/b", "a/c/d"}},
        {"a/c/d", {"a/c/d"}},
        {"c", {}},
        // No text is above every one that starts with 0xff bytes.
        {"\xff", {"\xff", "\xff\xff/x"}},
        {"\xff\xff", {"\xff\xff/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("prefix '") + c.prefix + "'");
        EXPECT_EQ(paths_of(store_.files(model_, DRAFT_ID, c.prefix)), c.paths);
    }
}

TEST_F(ServiceStore, ADraftFileTellsWhichHashItReplaced) {
    EXPECT_EQ(store_.put_draft_file(model_, "f", record("first")), std::nullopt);
    // The returned hash tells the caller which content may have lost its last record, and so which
    // blob to try to release.
    EXPECT_EQ(store_.put_draft_file(model_, "f", record("second", 9)), "first");
    EXPECT_EQ(store_.file(model_, DRAFT_ID, "f")->hash, "second");
    EXPECT_EQ(store_.file(model_, DRAFT_ID, "f")->size, 9u);
    store_.remove_draft_file(model_, "f");
    EXPECT_FALSE(store_.file(model_, DRAFT_ID, "f"));
    // After the removal there is nothing to replace, so the result is empty again and not
    // "second".
    EXPECT_EQ(store_.put_draft_file(model_, "f", record("third")), std::nullopt);
}

TEST_F(ServiceStore, APublishedVersionIsASnapshotOfTheDraft) {
    store_.put_draft_file(model_, "one", record("h1", 10));
    store_.put_draft_file(model_, "two", record("h2", 20));
    store_.publish(model_, "v1", "2024-02-01 00:00:00");
    // Changes the draft after v1 was published. v1 must keep "h1", so publishing has to copy the
    // records rather than point at the draft.
    store_.put_draft_file(model_, "one", record("h3", 30));
    store_.put_draft_file(model_, "three", record("h4", 40));
    store_.publish(model_, "v2", "2024-03-01 00:00:00");
    store_.remove_draft_file(model_, "two");

    const auto v1 = store_.version_id(model_, "v1");
    const auto v2 = store_.version_id(model_, "v2");
    ASSERT_TRUE(v1 && v2);
    EXPECT_NE(*v1, DRAFT_ID);
    EXPECT_FALSE(store_.version_id(model_, "v3"));
    EXPECT_EQ(store_.file(model_, *v1, "one")->hash, "h1");
    EXPECT_EQ(store_.file(model_, *v2, "one")->hash, "h3");
    // The file removed from the draft after publishing is still in v2. The list is in path order,
    // where "three" comes before "two".
    EXPECT_EQ(paths_of(store_.files(model_, *v2)), (std::vector<std::string>{"one", "three", "two"}));

    // v1 holds 10 + 20 = 30 bytes. v2 holds 30 + 20 + 40 = 90, and the draft, having lost "two",
    // comes to 70 in 2 files.
    const struct {
        int64_t version;
        uint64_t files;
        uint64_t bytes;
    } totals[] = {{DRAFT_ID, 2, 70}, {*v1, 2, 30}, {*v2, 3, 90}};
    for (const auto& t : totals) {
        SCOPED_TRACE(t.version);
        EXPECT_EQ(store_.summary(model_, t.version).file_count, t.files);
        EXPECT_EQ(store_.summary(model_, t.version).total_size, t.bytes);
    }
    // Lists the versions in the order they were published and leaves the draft out.
    const auto published = store_.published(model_);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].name, "v1");
    EXPECT_EQ(published[0].created_at, "2024-02-01 00:00:00");
    EXPECT_EQ(published[1].name, "v2");
    EXPECT_EQ(published[1].total_size, 90u);
}

TEST_F(ServiceStore, ABlobGoesOnlyWhenNoFileRecordNamesIt) {
    store_.put_draft_file(model_, "draft", record("in-draft"));
    store_.put_draft_file(model_, "old", record("in-version"));
    store_.publish(model_, "v1", "2024-02-01 00:00:00");
    // From here the record in v1 is the one claim on "in-version". A release that looked at the
    // draft alone would let it go.
    store_.remove_draft_file(model_, "old");
    const struct {
        const char* hash;
        bool released;
    } cases[] = {{"in-draft", false}, {"in-version", false}, {"unnamed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        store_.add_blob(c.hash, 3);
        EXPECT_EQ(store_.release_blob(c.hash), c.released);
        EXPECT_EQ(store_.blob(c.hash).has_value(), !c.released);
    }
    // The row is still there because its release was refused. Adding the same hash again replaces
    // the size 3 with 4.
    store_.add_blob("in-draft", 4);  // the size of the same content, corrected
    EXPECT_EQ(store_.blob("in-draft"), 4u);
}

// Content an open session plans to reuse is kept for it whatever happens to
// the records that named it, until the session goes: completed, expired or
// with its model. A file the session uploads pins nothing.
TEST_F(ServiceStore, ABlobAnOpenSessionPlansToReuseStaysUntilTheSessionGoes) {
    const struct Case {
        const char* name;
        bool reuse;
        std::function<void(Store&, int64_t)> session_goes;
    } cases[] = {
        {"completed", true, [](Store& store, int64_t) { store.remove_session("s1"); }},
        {"expired", true, [](Store& store, int64_t) { store.remove_sessions_untouched_since(200); }},
        {"with its model",
         true,
         [](Store& store, int64_t model) {
             // No file record ever names "pinned" in this test. The hash is reported because the
             // session planned to reuse it; otherwise the caller would not learn that the blob has
             // lost its claim.
             const std::vector<std::string> hashes = store.remove_model(model);
             EXPECT_EQ(hashes, std::vector<std::string>{"pinned"});  // the caller releases it
         }},
        {"uploading, not reusing", false, [](Store&, int64_t) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case opens its own store, because the session id and the blob hash are the same in
        // all of them.
        Store store(dir / "service.db");
        const int64_t model = store.add_model(model_named("m"));
        store.add_blob("pinned", 1);
        Session session;
        session.id = "s1";
        session.model_id = model;
        session.chunk_size = 4;
        SessionFile file = session_file("1", "reused", KEY_A);
        file.hash = "pinned";
        // The flag decides whether the hash is a claim. With false, the session names the same
        // content but is still to upload it, so the blob can go while the session is open.
        file.reuse = c.reuse;
        session.files = {file};
        store.add_session(session, 100);
        if (c.reuse) {
            EXPECT_FALSE(store.release_blob("pinned"));
            // The sweep over all blobs must respect the same claim as the release of a single
            // hash, so it reports 0 removed.
            EXPECT_EQ(store.release_unclaimed_blobs(), 0);
            EXPECT_EQ(store.blob("pinned"), 1u);
        }
        c.session_goes(store, model);
        // Removing the session ends the claim; the blob is then given up by this separate call.
        EXPECT_TRUE(store.release_blob("pinned"));
        EXPECT_FALSE(store.blob("pinned"));
    }
}

TEST_F(ServiceStore, RemovingAModelTakesEverythingOfItAndTellsItsHashes) {
    store_.put_draft_file(model_, "a", record("ha"));
    store_.put_draft_file(model_, "b", record("hb"));
    store_.publish(model_, "v1", "2024-02-01 00:00:00");
    Session session;
    session.id = "s1";
    session.model_id = model_;
    session.chunk_size = 4;
    session.files = {session_file("1", "c", KEY_A)};
    store_.add_session(session, 100);
    store_.hold_part(model_, KEY_A, 1, 4);
    const int64_t other = store_.add_model(model_named("other"));
    // Another model names the same content. The hash "ha" is still returned for the removed model,
    // so a caller must go through release_blob, which checks for other records, before deleting
    // any content.
    store_.put_draft_file(other, "a", record("ha"));

    std::vector<std::string> hashes = store_.remove_model(model_);
    // Sorted here so that the test does not depend on the order in which the hashes are returned.
    std::sort(hashes.begin(), hashes.end());
    // Each hash appears once although the draft and v1 both name it. The hash of the session's
    // file is absent, because that file was to be uploaded and not reused.
    EXPECT_EQ(hashes, (std::vector<std::string>{"ha", "hb"}));
    EXPECT_FALSE(store_.model("m"));
    EXPECT_FALSE(store_.version_id(model_, "v1"));
    EXPECT_TRUE(store_.files(model_, DRAFT_ID).empty());
    EXPECT_FALSE(store_.session("s1"));
    // Asked separately from the session itself, so file rows left behind without their session
    // would show up here.
    EXPECT_TRUE(store_.session_files("s1").empty());
    EXPECT_TRUE(store_.held_parts(model_, KEY_A).empty());
    EXPECT_EQ(paths_of(store_.files(other, DRAFT_ID)), std::vector<std::string>{"a"});
}

TEST_F(ServiceStore, ASessionComesBackWithItsFilesInOrder) {
    Session session;
    session.id = "s1";
    session.model_id = model_;
    session.chunk_size = 1048576;
    session.created_at = "2024-02-01 00:00:00";
    session.files = {session_file("2", "b", KEY_B), session_file("1", "a", KEY_A)};
    // Index 1 is the file with id "1", since the list is given in reverse. It comes back at index
    // 0, where the flag is checked.
    session.files[1].reuse = true;
    store_.add_session(session, 100);

    const auto read = store_.session("s1");
    ASSERT_TRUE(read);
    // The name was not set on the session that was added; it is found through model_id when the
    // session is read.
    EXPECT_EQ(read->model_name, "m");
    EXPECT_EQ(read->chunk_size, 1048576u);
    EXPECT_EQ(read->created_at, "2024-02-01 00:00:00");
    const auto files = store_.session_files("s1");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_id, "1");
    EXPECT_EQ(files[0].declared_path, "/a");
    EXPECT_TRUE(files[0].reuse);
    EXPECT_EQ(files[1].key, KEY_B);
    EXPECT_EQ(files[1].size, 10u);
    EXPECT_EQ(files[1].part_count, 2);
    EXPECT_FALSE(store_.session("s2"));

    // A file id as a request gives it: only a number of up to 9 digits names one.
    const struct {
        // The id is read as a number, so "01" finds file 1. A sign, a trailing space or a tenth
        // digit makes the lookup find nothing, as an unknown number does.
        const char* id;
        bool found;
    } ids[] = {{"1", true}, {"2", true}, {"3", false}, {"", false}, {"x", false}, {"-1", false},
               {"01", true}, {"1234567890", false}, {"1 ", false}};
    for (const auto& c : ids) {
        SCOPED_TRACE(std::string("file id '") + c.id + "'");
        EXPECT_EQ(store_.session_file("s1", c.id).has_value(), c.found);
    }
}

TEST_F(ServiceStore, SessionsUntouchedSinceTheCutoffGoAndTheRestStay) {
    const struct {
        const char* id;
        int64_t touched_at;
        bool stays;
    } sessions[] = {{"old", 99, false}, {"at-cutoff", 100, true}, {"touched-again", 50, true}, {"new", 200, true}};
    for (const auto& s : sessions) {
        Session session;
        session.id = s.id;
        session.model_id = model_;
        session.files = {session_file("1", s.id, KEY_A)};
        store_.add_session(session, s.touched_at);
    }
    store_.touch_session("touched-again", 150);
    EXPECT_EQ(store_.remove_sessions_untouched_since(100), 1);
    for (const auto& s : sessions) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(store_.session(s.id).has_value(), s.stays);
        // The files must go and stay together with their session, so both are checked for every
        // id.
        EXPECT_EQ(store_.session_files(s.id).empty(), !s.stays);
    }
    store_.remove_session("new");
    EXPECT_FALSE(store_.session("new"));
}

TEST_F(ServiceStore, HeldPartsAreKeptPerKeyAndUnclaimedOnesAreFound) {
    // Part 2 is held before part 1, so the order of the list read back shows that it goes by
    // number and not by arrival.
    store_.hold_part(model_, KEY_A, 2, 4, "md5-2");
    store_.hold_part(model_, KEY_A, 1, 4);
    store_.hold_part(model_, KEY_B, 1, 3, "md5-b");
    store_.hold_part(model_, KEY_A, 2, 5, "md5-2-again");  // sent again: the later one counts

    const auto parts = store_.held_parts(model_, KEY_A);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].number, 1);
    EXPECT_EQ(parts[0].hash, "");  // arrived without a known hash
    EXPECT_EQ(parts[1].size, 5u);
    EXPECT_EQ(parts[1].hash, "md5-2-again");
    // Holding part 2 again replaced its row, so the total is 3: two under KEY_A and one under
    // KEY_B.
    EXPECT_EQ(store_.all_held_parts().size(), 3u);

    // Only KEY_A is named by an open session.
    Session session;
    session.id = "s1";
    session.model_id = model_;
    session.files = {session_file("1", "a", KEY_A)};
    store_.add_session(session, 100);
    using Key = std::pair<int64_t, std::string>;
    // A key is unclaimed when no open session names it for that model. The result pairs the model
    // id with the key.
    EXPECT_EQ(store_.unclaimed_part_keys(), (std::vector<Key>{{model_, KEY_B}}));

    // Releases a single part by number, whereas release_parts below drops everything held under a
    // key.
    store_.release_part(model_, KEY_A, 1);
    EXPECT_EQ(store_.held_parts(model_, KEY_A).size(), 1u);
    store_.release_parts(model_, KEY_B);
    EXPECT_TRUE(store_.held_parts(model_, KEY_B).empty());
    // KEY_B has no parts left to report, and KEY_A, which still holds one, is claimed by the
    // session.
    EXPECT_TRUE(store_.unclaimed_part_keys().empty());
}

TEST(ServiceStoreSchema, ADatabaseOfTheFirstSchemaIsMigratedAndItsPartsHaveNoHash) {
    TempDir dir;
    const auto file = dir / "service.db";
    int64_t model = 0;
    {
        Store store(file);
        model = store.add_model(model_named("m"));
        // Back to the first schema: held parts without their hash.
        store.db().execute("ALTER TABLE held_parts DROP COLUMN hash; PRAGMA user_version = 1");
        // Plain SQL with named columns, because the table lacks its hash column at this point and
        // the row has to be written as the first schema had it.
        store.db().query("INSERT INTO held_parts (model_id, key, number, size) VALUES (?1, ?2, 1, 4)")
            .bind(model, KEY_A)
            .run();
    }
    Store store(file);
    // A migrated database is not a new one, so created() stays false for it.
    EXPECT_FALSE(store.created());
    EXPECT_EQ(store.db().integer("PRAGMA user_version"), SCHEMA_VERSION);
    const auto parts = store.held_parts(model, KEY_A);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].hash, "");
    store.hold_part(model, KEY_A, 2, 4, "md5");
    // Index 1 is part 2, after the migrated part 1. It shows that the added column takes new
    // hashes as well as giving old rows an empty one.
    EXPECT_EQ(store.held_parts(model, KEY_A)[1].hash, "md5");
}

TEST(ServiceStoreSchema, ADatabaseOfANewerSchemaIsRefused) {
    TempDir dir;
    const auto file = dir / "service.db";
    {
        // Opened as a plain Database, so nothing but the version number is written. The refusal
        // therefore has to rest on that number alone.
        Database db(file);
        // Computed from SCHEMA_VERSION, so the test still means one version too new after the
        // schema moves on.
        db.execute("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION + 1));
    }
    try {
        Store store(file);
        FAIL() << "opened";
    } catch (const DatabaseError& error) {
        const std::string what = error.what();
        // The message has to name the version found and, in the next check, the one supported, so
        // that a reader can tell which side is behind.
        EXPECT_NE(what.find("schema version " + std::to_string(SCHEMA_VERSION + 1)), std::string::npos) << what;
        EXPECT_NE(what.find("newer than this service's " + std::to_string(SCHEMA_VERSION)), std::string::npos) << what;
    }
}

}  // namespace
