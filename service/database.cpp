/*
 * Runs SQL on one SQLite connection and turns each failing call into an exception that carries
 * SQLite's message. SQL text is looked up in a cache, prepared on first use and lent out as a
 * Query, which binds, steps and resets the shared statement. A transaction goes through the same
 * cache to begin and commit.
 */
#include "database.hpp"

#include <sqlite3.h>

#include <utility>

namespace svc {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr) != SQLITE_OK) {
        fail("cannot prepare");
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source keeps a null handle, which sqlite3_finalize ignores, so the statement is finalized
// once.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bound values, so they are cleared here; a parameter left unbound then
    // reads as NULL, not as the last caller's value.
    sqlite3_clear_bindings(stmt_);
}

void Statement::bind_one(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail("cannot bind");
}

void Statement::bind_one(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        fail("cannot bind");
    }
}

bool Statement::step() {
    const int status = sqlite3_step(stmt_);
    if (status == SQLITE_ROW) return true;
    if (status == SQLITE_DONE) return false;
    fail("cannot run");
}

void Statement::run() {
    while (step()) {
    }
    sqlite3_reset(stmt_);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
    // The text is fetched before its size, because the fetch may convert the value and the size
    // must be that of the converted text. NULL comes back as an empty string; is_null tells the
    // two apart.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(size));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Statement::fail(const char* what) const {
    const std::string sql = stmt_ != nullptr ? sqlite3_sql(stmt_) : "";
    throw DatabaseError(std::string(what) + " [" + sql + "]: " + sqlite3_errmsg(db_));
}

Database::Database(const std::filesystem::path& file) {
    const int status = sqlite3_open_v2(file.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (status != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
        // A failed open can still leave a handle, and the destructor does not run when a
        // constructor throws.
        sqlite3_close(db_);
        throw DatabaseError("cannot open " + file.string() + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
    statements_.clear();
    sqlite3_close_v2(db_);
}

Query Database::query(std::string_view sql) {
    // Two live Queries for the same text would share one statement, and either one's reset would
    // end the other's rows.
    auto found = statements_.find(std::string(sql));
    if (found == statements_.end()) {
        found = statements_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
    }
    return Query(*found->second);
}

void Database::execute(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw DatabaseError("cannot run [" + text + "]: " + reason);
    }
}

std::optional<int64_t> Database::integer(std::string_view sql) {
    Query statement = query(sql);
    if (!statement.step()) return std::nullopt;
    return statement.integer(0);
}

int Database::changes() const { return sqlite3_changes(db_); }

// IMMEDIATE takes the write lock at the start, not at the first write.
Transaction::Transaction(Database& db) : db_(db) { db_.query("BEGIN IMMEDIATE").run(); }

Transaction::~Transaction() {
    if (!open_) return;
    try {
        db_.execute("ROLLBACK");
    } catch (...) {
        // A failed statement may already have ended the transaction.
    }
}

void Transaction::commit() {
    db_.query("COMMIT").run();
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    open_ = false;
}

}  // namespace svc
