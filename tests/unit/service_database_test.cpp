// The local service's SQLite layer: a transaction keeps its changes only
// when committed, a borrowed statement starts afresh at every use, values
// keep their bytes, and failures carry SQLite's own message.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "database.hpp"
#include "support/run_binary.hpp"

using svc::Database;
using svc::DatabaseError;
using svc::Transaction;
using testing_support::TempDir;

namespace {

// Gives each test its own database file with an empty items table. GoogleTest builds a new fixture
// object per test, so rows and open statements do not carry over from one test to the next.
class ServiceDatabase : public ::testing::Test {
protected:
    // The primary key on name is what makes a second insert of the same name fail; size accepts
    // NULL, which the test of leftover bindings depends on.
    void SetUp() override { db_.execute("CREATE TABLE items (name TEXT PRIMARY KEY, size INTEGER)"); }

    // The fallback of -1 is a count no table can have, so a query without a value fails the
    // comparison instead of passing for an empty table.
    int64_t count() { return db_.integer("SELECT count(*) FROM items").value_or(-1); }
    void insert(const std::string& name) { db_.query("INSERT INTO items VALUES (?1, 1)").bind(name).run(); }

    // Declared before db_, whose initializer uses it. Members are destroyed in reverse order, so
    // the connection closes before the directory object goes.
    TempDir dir_;
    Database db_{dir_ / "test.db"};
};

TEST_F(ServiceDatabase, ATransactionKeepsItsChangesOnlyWhenCommitted) {
    struct Case {
        const char* name;
        std::function<void(Transaction&)> end;
        int64_t rows_after;
    };
    const Case cases[] = {
        {"committed", [](Transaction& transaction) { transaction.commit(); }, 1},
        {"left without a commit", [](Transaction&) {}, 0},
        {"left by a failure", [](Transaction&) { throw std::runtime_error("failed midway"); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one table. A row left by the committed case would make the next insert
        // of "a" break the primary key and would falsify the count.
        db_.execute("DELETE FROM items");
        try {
            // The transaction lives inside the try block, so its destructor has run before count()
            // is called. In the throwing case, unwinding destroys it before the handler is
            // entered.
            Transaction transaction(db_);
            insert("a");
            c.end(transaction);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(count(), c.rows_after);
    }
}

TEST_F(ServiceDatabase, AFailedStatementInsideATransactionLeavesNothingOfIt) {
    insert("taken");
    try {
        Transaction transaction(db_);
        // This insert succeeds by itself. It has to vanish because the next one throws past
        // commit(), which leaves 1 row, the "taken" inserted before the transaction.
        insert("new");
        insert("taken");  // the primary key refuses it
        transaction.commit();
        FAIL() << "the duplicate went in";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed"), std::string::npos) << error.what();
    }
    EXPECT_EQ(count(), 1);
    // The connection is usable again, in and out of transactions.
    Transaction transaction(db_);
    insert("after");
    transaction.commit();
    EXPECT_EQ(count(), 2);
}

TEST_F(ServiceDatabase, ABorrowedStatementStartsAfreshAtEveryUse) {
    for (const char* name : {"a", "b", "c"}) insert(name);
    const char* sql = "SELECT name FROM items ORDER BY name";
    for (int use = 1; use <= 3; ++use) {
        SCOPED_TRACE(use);
        // Left after its first row: the next use still begins at the first.
        auto query = db_.query(sql);
        // Rows "b" and "c" are still unread when query goes out of scope. A statement that carried
        // on from there would give "b" on the second use.
        ASSERT_TRUE(query.step());
        EXPECT_EQ(query.text(0), "a");
    }
    // Bound values from an earlier use are gone as well.
    db_.query("INSERT INTO items VALUES (?1, ?2)").bind(std::string("d"), int64_t{4}).run();
    // The same SQL text as the insert before it, so a statement reused with its old bindings would
    // store 4 again.
    auto query = db_.query("INSERT INTO items VALUES (?1, ?2)");
    query.bind("e").run();  // ?2 not bound again: NULL, not the 4 of before
    // Asks SQL for the NULL test, because SQLite reads a NULL column as the integer 0.
    auto size = db_.query("SELECT size IS NULL FROM items WHERE name = 'e'");
    ASSERT_TRUE(size.step());
    EXPECT_EQ(size.integer(0), 1);
}

TEST_F(ServiceDatabase, TextsAndNumbersComeBackAsTheyWent) {
    static const char written[] = "nul\0inside \xe4\xb8\xad\xe6\x96\x87 \xff";
    // The length comes from sizeof less the closing nul. Building the string from the pointer
    // alone would stop after "nul", at the embedded zero byte.
    const std::string bytes(written, sizeof written - 1);
    const struct {
        std::string name;
        // Sizes are unsigned here, while SQLite integers are signed 64-bit. 2^62 fits both, and
        // would come back as 0 if cut to 32 bits.
        uint64_t size;
    } rows[] = {{bytes, 0}, {"large", uint64_t{1} << 62}, {"", 7}};
    for (const auto& row : rows) db_.query("INSERT INTO items VALUES (?1, ?2)").bind(row.name, row.size).run();
    for (const auto& row : rows) {
        auto query = db_.query("SELECT name, size FROM items WHERE name = ?1");
        ASSERT_TRUE(query.bind(row.name).step()) << row.name;
        EXPECT_EQ(query.text(0), row.name);
        EXPECT_EQ(static_cast<uint64_t>(query.integer(1)), row.size);
        // Tells a stored 0, as in the first row, from a NULL that reads as 0.
        EXPECT_FALSE(query.is_null(1));
    }
}

TEST_F(ServiceDatabase, FailuresCarrySqlitesReason) {
    const struct {
        const char* sql;
        const char* reason;
    } cases[] = {
        {"SELECT name FROM nowhere", "no such table: nowhere"},
        {"SELEKT 1", "syntax error"},
        {"INSERT INTO items VALUES (1)", "table items has 2 columns but 1 values were supplied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            // The statement is not stepped: SQLite finds these errors while preparing, so query()
            // itself has to throw.
            db_.query(c.sql);
            // Records the failure without leaving the test, so execute() and the remaining cases
            // still run.
            ADD_FAILURE() << "prepared";
        } catch (const DatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
        // What runs a script names it too.
        try {
            db_.execute(c.sql);
            ADD_FAILURE() << "ran";
        } catch (const DatabaseError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_NE(what.find(c.sql), std::string::npos) << what;
        }
    }
}

TEST(ServiceDatabaseFile, AFileThatCannotBeOpenedIsADatabaseError) {
    TempDir dir;
    try {
        // SQLite can create a missing database file but not the folder it belongs in, so this open
        // fails.
        Database db(dir / "missing-folder" / "test.db");
        FAIL() << "opened";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot open"), std::string::npos) << error.what();
    }
}

}  // namespace
