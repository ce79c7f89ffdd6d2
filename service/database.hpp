#pragma once
// A thin owning layer over one SQLite connection: prepared statements with
// bound values, and transactions that roll back unless committed. Every
// failure is a DatabaseError carrying SQLite's own message.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace svc {

struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Statement {
public:
    friend class Query;
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// Binds the values to ?1, ?2, ... in order, after a reset.
    template <typename... Values>
    Statement& bind(const Values&... values) {
        reset();
        int index = 0;
        (bind_one(++index, values), ...);
        return *this;
    }

    /// Moves to the next row; false when there is none.
    bool step();
    /// Runs a statement that returns no rows.
    void run();

    int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;
    /// Ends the current run, releasing what it read.
    void reset();

private:
    void bind_one(int index, int64_t value);
    void bind_one(int index, int value) { bind_one(index, static_cast<int64_t>(value)); }
    void bind_one(int index, uint64_t value) { bind_one(index, static_cast<int64_t>(value)); }
    void bind_one(int index, bool value) { bind_one(index, static_cast<int64_t>(value ? 1 : 0)); }
    void bind_one(int index, std::string_view value);
    void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
    void bind_one(int index, const char* value) { bind_one(index, std::string_view(value)); }
    [[noreturn]] void fail(const char* what) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

/// A prepared statement borrowed from the connection's cache for one use:
/// reset when the Query ends, so no half-read result outlives it.
class Query {
public:
    explicit Query(Statement& statement) : statement_(statement) {}
    ~Query() { statement_.reset(); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    template <typename... Values>
    Query& bind(const Values&... values) {
        statement_.bind(values...);
        return *this;
    }
    bool step() { return statement_.step(); }
    void run() { statement_.run(); }
    int64_t integer(int column) const { return statement_.integer(column); }
    std::string text(int column) const { return statement_.text(column); }
    bool is_null(int column) const { return statement_.is_null(column); }

private:
    Statement& statement_;
};

class Database {
public:
    /// Opens (or creates) the database file.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// Runs one or more statements that return no rows.
    void execute(std::string_view sql);
    /// The statement for `sql`, prepared once and kept for the life of the
    /// connection (the same few statements run on every request).
    Query query(std::string_view sql);
    /// The first column of the first row, nullopt when there is no row.
    std::optional<int64_t> integer(std::string_view sql);
    int changes() const;

private:
    sqlite3* db_ = nullptr;
    // Declared after db_: the statements are finalized before it closes.
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

/// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit()
/// ran, so a failure anywhere in between leaves the database as it was.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace svc
