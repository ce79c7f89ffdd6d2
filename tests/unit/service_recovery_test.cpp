// The local service's start-up clean-up, driven directly on a data
// directory laid out by hand: rows without their files, files without their
// rows, sessions untouched for a week, and stored content beside a missing
// or empty database, which must stop the start before anything is removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "recovery.hpp"
#include "storage.hpp"
#include "store.hpp"
#include "support/run_binary.hpp"

using namespace svc;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// Handed to recover() as the current time, so ages such as NOW - 60 are exact whatever the clock
// says.
constexpr int64_t NOW = 1'700'000'000;
// Used where content is named, while KEY names the place of uploaded parts. They differ so that a
// lookup with the wrong one of the two finds nothing.
constexpr const char* HASH = "0123456789abcdef0123456789abcdef";
constexpr const char* KEY = "fedcba9876543210fedcba9876543210";

// What a report counts, for comparing whole reports.
struct Counts {
    int64_t sessions_dropped = 0;
    int64_t parts_dropped = 0;
    int64_t blobs_dropped = 0;
    int64_t blobs_missing = 0;
    // Lets EXPECT_EQ compare whole reports, so a counter that a case does not mention must be
    // zero. A field added here is compared too, but has to be filled in counts_of and printed in
    // PrintTo.
    bool operator==(const Counts&) const = default;
};

Counts counts_of(const RecoveryReport& report) {
    // The values are matched to the Counts fields by position. They share one type there, so a
    // changed order would still compile and swap the counters.
    return {report.sessions_dropped, report.parts_dropped, report.blobs_dropped, report.blobs_missing};
}

// GoogleTest finds this overload through the namespace of Counts and uses it in failure messages;
// without it they would show the raw bytes of the struct.
void PrintTo(const Counts& c, std::ostream* out) {
    *out << "{sessions " << c.sessions_dropped << ", parts " << c.parts_dropped << ", blobs " << c.blobs_dropped
         << ", missing " << c.blobs_missing << "}";
}

// A data directory with one model, and what a test lays into it.
class DataDirectory {
public:
    DataDirectory() {
        Model model;
        model.name = "m";
        model_ = store_.add_model(model);
    }

    Storage& storage() { return storage_; }
    Store& store() { return store_; }
    int64_t model() const { return model_; }

    /// A stored file: its record, its blob row and its blob file.
    void stored_file(const std::string& path, const std::string& hash) {
        // The record, the blob row and the file agree: "data" is 4 bytes long, the size given to
        // both rows. A case that needs a disagreement breaks it afterwards.
        store_.put_draft_file(model_, path, FileRecord{hash, 4, "2024-01-01 00:00:00"});
        store_.add_blob(hash, 4);
        write_file(storage_.blob_path(hash), "data");
    }
    /// An open upload session for one file whose parts go under `key`.
    void session(const std::string& id, int64_t touched_at, const std::string& key = KEY) {
        Session session;
        session.id = id;
        session.model_id = model_;
        session.chunk_size = 4;
        // 8 bytes in chunks of 4 make 2 parts. The false flag marks the file as uploaded rather
        // than reused, so it claims the parts under key but not the stored content of HASH.
        session.files = {SessionFile{"1", "/f", "f", HASH, 8, 2, false, key}};
        store_.add_session(session, touched_at);
    }
    /// An open upload session whose plan reuses the stored content HASH.
    void reusing_session(const std::string& id, int64_t touched_at) {
        Session session;
        session.id = id;
        session.model_id = model_;
        session.chunk_size = 4;
        // The true flag is what makes this session claim the blob HASH. No file record is written,
        // so in a test that adds none the session is the blob's one claim.
        session.files = {SessionFile{"1", "/r", "r", HASH, 1, 1, true, KEY}};
        store_.add_session(session, touched_at);
    }
    /// A part held for `key`: its row (of `row_size` bytes) and its file.
    void held_part(int64_t number, std::optional<uint64_t> row_size, std::optional<std::string> file,
                   const std::string& key = KEY) {
        // Row and file are laid separately, and std::nullopt leaves one out. A row size that
        // differs from the file's length stands for a part cut short or overlong.
        if (row_size) store_.hold_part(model_, key, number, *row_size);
        if (file) write_file(storage_.part_path(model_, key, number), *file);
    }
    bool part_file(int64_t number, const std::string& key = KEY) const {
        return fs::exists(storage_.part_path(model_, key, number));
    }
    size_t part_rows(const std::string& key = KEY) { return store_.held_parts(model_, key).size(); }

    // The qualification is needed: inside the class, the plain name recover finds this member and
    // hides the free function.
    RecoveryReport recover() { return svc::recover(storage_, store_, NOW); }

private:
    // The order of these members matters. The storage is built on dir_, and the store opens the
    // database path the storage gives; destruction runs the other way, so the store closes first.
    TempDir dir_;
    Storage storage_{dir_ / "data"};
    Store store_{storage_.database_path()};
    int64_t model_ = 0;
};

TEST(ServiceRecovery, WhatTheStoreAccountsForStaysAndNothingIsReported) {
    DataDirectory data;
    data.stored_file("a.bin", HASH);
    data.session("open", NOW - 60);
    // One of the session's two parts is held. An unfinished upload is a normal state, so recovery
    // must leave the row and the file alone.
    data.held_part(1, 4, "part");
    EXPECT_EQ(counts_of(data.recover()), Counts{});
    EXPECT_TRUE(fs::exists(data.storage().blob_path(HASH)));
    EXPECT_TRUE(data.store().blob(HASH));
    EXPECT_TRUE(data.part_file(1));
    EXPECT_EQ(data.part_rows(), 1u);
}

TEST(ServiceRecovery, BlobsWithoutTheirRowOrTheirFileAreSettled) {
    const struct Case {
        const char* name;
        std::function<void(DataDirectory&)> lay;
        // The initializers in the cases name the counters that change; the others stay zero and
        // are compared as well.
        Counts expected;
        bool file_stays;
        bool row_stays;
    } cases[] = {
        {"a blob file without a row", [](DataDirectory& d) { write_file(d.storage().blob_path(HASH), "x"); },
         {.blobs_dropped = 1}, false, false},
        {"a blob row that no file record names, with its file",
         [](DataDirectory& d) {
             // Row and file agree with each other, but no file record or session names the
             // content, so both go and count as one dropped blob.
             d.store().add_blob(HASH, 1);
             write_file(d.storage().blob_path(HASH), "x");
         },
         {.blobs_dropped = 1}, false, false},
        {"a blob that only an open session plans to reuse",
         [](DataDirectory& d) {
             d.reusing_session("open", NOW - 60);
             d.store().add_blob(HASH, 1);
             write_file(d.storage().blob_path(HASH), "x");
         },
         {}, true, true},
        {"a blob that only a week-old session planned to reuse",
         [](DataDirectory& d) {
             // Both counters are 1 after a single run, so the session has to go before blobs are
             // judged. In the other order its claim would still hold the blob.
             d.reusing_session("stale", NOW - SESSION_LIFETIME_SECONDS - 1);
             d.store().add_blob(HASH, 1);
             write_file(d.storage().blob_path(HASH), "x");
         },
         {.sessions_dropped = 1, .blobs_dropped = 1}, false, false},
        {"a file record whose blob file is gone",
         [](DataDirectory& d) {
             d.stored_file("a.bin", HASH);
             // The row stays because the file record still names the content. Recovery cannot
             // bring the bytes back, so it reports the blob as missing rather than dropped.
             fs::remove(d.storage().blob_path(HASH));
         },
         {.blobs_missing = 1}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own directory, because the report covers everything in it and the
        // cases use the same HASH.
        DataDirectory data;
        c.lay(data);
        EXPECT_EQ(counts_of(data.recover()), c.expected);
        EXPECT_EQ(fs::exists(data.storage().blob_path(HASH)), c.file_stays);
        EXPECT_EQ(data.store().blob(HASH).has_value(), c.row_stays);
    }
}

TEST(ServiceRecovery, PartsWithoutTheirRowOrTheirWholeFileAreDropped) {
    const struct Case {
        const char* name;
        std::optional<uint64_t> row_size;
        std::optional<std::string> file;
        // Counts part files removed, not rows. A row without its file reports 0 although the row
        // goes, which the check of part_rows() shows.
        int64_t parts_dropped;
        bool kept;
    } cases[] = {
        {"row and whole file", 4, "part", 0, true},
        {"a file without a row", std::nullopt, "part", 1, false},
        {"a row without its file", 4, std::nullopt, 0, false},
        {"a row whose file was cut short", 4, "pa", 1, false},
        {"a row whose file is longer", 4, "parts", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataDirectory data;
        // The open session claims KEY, so a part that is dropped goes for its own mismatch: 4
        // bytes in the row against 2 in "pa" or 5 in "parts".
        data.session("open", NOW);
        data.held_part(1, c.row_size, c.file);
        EXPECT_EQ(counts_of(data.recover()), Counts{.parts_dropped = c.parts_dropped});
        EXPECT_EQ(data.part_file(1), c.kept);
        EXPECT_EQ(data.part_rows(), c.kept ? 1u : 0u);
    }
}

TEST(ServiceRecovery, ASessionUntouchedForAWeekGoesWithThePartsOnlyItCouldUse) {
    const struct Case {
        const char* name;
        // The limit itself still counts as alive. A session touched exactly
        // SESSION_LIFETIME_SECONDS before NOW stays, and one second more drops it.
        int64_t touched_at;
        bool stays;
    } cases[] = {
        {"touched a minute ago", NOW - 60, true},
        {"touched exactly a week ago", NOW - SESSION_LIFETIME_SECONDS, true},
        {"untouched for a week and a second", NOW - SESSION_LIFETIME_SECONDS - 1, false},
        {"untouched for a month", NOW - 30 * 24 * 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataDirectory data;
        data.session("s", c.touched_at);
        data.held_part(1, 4, "part");
        data.held_part(2, 4, "part");
        // parts_dropped stays 0 even when the session goes and takes two parts along. Parts
        // removed for want of a session are not counted in the report.
        const Counts expected{.sessions_dropped = c.stays ? 0 : 1};
        EXPECT_EQ(counts_of(data.recover()), expected);
        EXPECT_EQ(data.store().session("s").has_value(), c.stays);
        EXPECT_EQ(data.part_rows(), c.stays ? 2u : 0u);
        EXPECT_EQ(data.part_file(1) && data.part_file(2), c.stays);
        // The folder of the key goes too, so an expired upload leaves no empty directory behind.
        EXPECT_EQ(fs::exists(data.storage().part_dir(data.model(), KEY)), c.stays);
    }
}

TEST(ServiceRecovery, PartsAnotherOpenSessionNamesStayWhenAStaleOneGoes) {
    DataDirectory data;
    data.session("stale", NOW - SESSION_LIFETIME_SECONDS - 1);
    data.session("fresh", NOW);  // the same file again: the same key
    data.held_part(1, 4, "part");
    // Both sessions name KEY for the same model. Parts belong to the key and not to one session,
    // so the fresh session's claim is enough to keep row and file.
    EXPECT_EQ(counts_of(data.recover()), Counts{.sessions_dropped = 1});
    EXPECT_FALSE(data.store().session("stale"));
    EXPECT_TRUE(data.store().session("fresh"));
    EXPECT_TRUE(data.part_file(1));
    EXPECT_EQ(data.part_rows(), 1u);
}

// Lays out a data directory around Storage (which makes blobs/ and parts/),
// without opening a store.
class UnopenedDataDirectory {
public:
    Storage& storage() { return storage_; }
    void blob() { write_file(storage_.blob_path(HASH), "x"); }
    // Written by hand in the layout parts, model id, key, part number. No model 1 exists here, and
    // none is needed, since the check runs before a store is opened.
    void part() { write_file(storage_.root() / "parts" / "1" / KEY / "1", "x"); }
    // Writes plain bytes instead of opening a Store, which would create a real database and remove
    // the very condition under test.
    void database(const std::string& content) { write_file(storage_.database_path(), content); }
    // With this file present, content without a database is expected: the catalogue can still
    // account for it, so the start is not refused.
    void older_catalogue() { write_file(storage_.root() / "state.json", "{}"); }

private:
    TempDir dir_;
    Storage storage_{dir_ / "data"};
};

TEST(ServiceRecovery, StoredContentBesideAMissingOrEmptyDatabaseRefusesTheStart) {
    const struct Case {
        const char* name;
        std::function<void(UnopenedDataDirectory&)> lay;
        bool refused;
    } cases[] = {
        {"a new data directory", [](UnopenedDataDirectory&) {}, false},
        {"a blob and no database", [](UnopenedDataDirectory& d) { d.blob(); }, true},
        {"a part and no database", [](UnopenedDataDirectory& d) { d.part(); }, true},
        {"a blob beside an empty database",
         [](UnopenedDataDirectory& d) {
             d.blob();
             d.database("");
         },
         true},
        {"a blob beside a database",
         [](UnopenedDataDirectory& d) {
             d.blob();
             // Just the opening text of a database file. It is enough for the check to see that
             // the database is not empty.
             d.database("SQLite format 3");
         },
         false},
        {"a blob beside an older catalogue to import",
         [](UnopenedDataDirectory& d) {
             d.blob();
             d.older_catalogue();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnopenedDataDirectory data;
        c.lay(data);
        if (!c.refused) {
            EXPECT_NO_THROW(check_content_is_accounted_for(data.storage()));
            // The checks below concern a refused start. A new directory, for one, has nothing
            // stored that could have been removed.
            continue;
        }
        try {
            check_content_is_accounted_for(data.storage());
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            // The wording is checked because std::runtime_error is a broad type, and an unrelated
            // failure could otherwise pass for the refusal.
            EXPECT_NE(std::string(error.what()).find("refusing to start"), std::string::npos) << error.what();
        }
        // Nothing was removed.
        EXPECT_FALSE(fs::is_empty(data.storage().root() / "blobs") && fs::is_empty(data.storage().root() / "parts"));
    }
}

}  // namespace
