/*
 * Runs the service's state as SQL statements over one SQLite connection and copies the rows into
 * plain structs. The constructor must finish first: it sets the connection up and brings the
 * schema to the current version, on which the later queries rely. Outside those schema steps no
 * method opens a transaction, so the ones that run several statements are atomic only inside the
 * caller's. Content is shared by hash: file records and the reuse plans of open sessions both keep
 * a blob row alive, and the release methods delete a row once neither names it. Removing a model
 * or a session leans on foreign key cascades to clear the dependent rows.
 */
#include "store.hpp"

#include <algorithm>
#include <tuple>

namespace svc {
namespace {

// Version 1. Paths compare as bytes (SQLite's BINARY collation), the same
// order as the answers' path order.
constexpr const char* SCHEMA_V1 = R"(
CREATE TABLE models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    task_type TEXT NOT NULL,
    ai_framework TEXT NOT NULL,
    created_by TEXT NOT NULL,
    license TEXT NOT NULL,
    description TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE versions (
    id INTEGER PRIMARY KEY,
    model_id INTEGER NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (model_id, name)
);
CREATE TABLE files (
    model_id INTEGER NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    version_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (model_id, version_id, path)
) WITHOUT ROWID;
CREATE INDEX files_by_hash ON files (hash);
CREATE TABLE blobs (
    hash TEXT PRIMARY KEY,
    size INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    model_id INTEGER NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    chunk_size INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    touched_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX sessions_by_model ON sessions (model_id);
CREATE INDEX sessions_by_touch ON sessions (touched_at);
CREATE TABLE session_files (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    file_id INTEGER NOT NULL,
    declared_path TEXT NOT NULL,
    path TEXT NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    part_count INTEGER NOT NULL,
    reuse INTEGER NOT NULL,
    key TEXT NOT NULL,
    PRIMARY KEY (session_id, file_id)
) WITHOUT ROWID;
CREATE INDEX session_files_by_key ON session_files (key);
CREATE TABLE held_parts (
    model_id INTEGER NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    number INTEGER NOT NULL,
    size INTEGER NOT NULL,
    PRIMARY KEY (model_id, key, number)
) WITHOUT ROWID;
)";

// Version 2: each held part keeps the MD5 it arrived with, so that a
// one-part file is verified at completion without reading it again.
constexpr const char* SCHEMA_V2_STEP = "ALTER TABLE held_parts ADD COLUMN hash TEXT";

// Version 3: the content an open session plans to reuse is found by its
// hash, since it pins the blob until the session completes or expires.
constexpr const char* SCHEMA_V3_STEP =
    "CREATE INDEX IF NOT EXISTS session_files_reusing ON session_files (hash) WHERE reuse = 1";

// A blob row no file record names and no open session plans to reuse:
// the condition on which blobs go (?1 its hash, or blobs.hash).
constexpr const char* UNCLAIMED_BLOB =
    "NOT EXISTS (SELECT 1 FROM files WHERE files.hash = blobs.hash) AND NOT EXISTS (SELECT 1 FROM session_files "
    "WHERE session_files.hash = blobs.hash AND session_files.reuse = 1)";

// The order matters: model_from reads these columns by position, so a column added or moved here
// has to change there too.
constexpr const char* MODEL_COLUMNS =
    "id, name, task_type, ai_framework, created_by, license, description, created_at, updated_at";

// The smallest text above every text that starts with `prefix`; empty when
// there is none (a prefix of 0xff bytes only).
std::string prefix_end(std::string prefix) {
    // Raising the last byte gives the bound: "ab" becomes "ac", and "a" followed by 0xff becomes
    // "b".
    while (!prefix.empty()) {
        // Plain char may be signed, in which case a 0xff byte would read as -1 and the comparison
        // below would never match it.
        auto& last = reinterpret_cast<unsigned char&>(prefix.back());
        if (last != 0xff) {
            ++last;
            return prefix;
        }
        // A 0xff byte cannot be raised, so it is dropped and the byte before it is tried; the
        // shorter text, once raised, still sorts above everything with the full prefix.
        prefix.pop_back();
    }
    return prefix;
}

// Accepts one to nine decimal digits and nothing else, so signs, spaces and empty text give
// nullopt. The length limit keeps the value at 999999999 or below, which means stoll cannot
// overflow and throw. Leading zeros pass: "007" gives 7.
std::optional<int64_t> file_number(const std::string& text) {
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(text);
}

// Reads by position in the order of SESSION_FILE_COLUMNS. The file id is an integer in the table
// and text in the struct, so it comes back in its plain form: an id added as "007" returns as "7".
SessionFile session_file_from(const Query& row) {
    return SessionFile{std::to_string(row.integer(0)),
                       row.text(1),
                       row.text(2),
                       row.text(3),
                       static_cast<uint64_t>(row.integer(4)),
                       row.integer(5),
                       row.integer(6) != 0,
                       row.text(7)};
}

// session_file_from depends on this order; both queries that use it must select exactly this list
// from column 0 on.
constexpr const char* SESSION_FILE_COLUMNS = "file_id, declared_path, path, hash, size, part_count, reuse, key";

}  // namespace

Store::Store(const std::filesystem::path& file) : db_(file) {
    // One service owns the data directory (Storage locks it), so the
    // connection keeps its file lock for good instead of taking it for
    // every query; set before WAL, it also keeps the WAL index in memory.
    db_.execute("PRAGMA locking_mode = EXCLUSIVE");
    // WAL: a commit appends to the log instead of rewriting pages in place.
    // NORMAL syncs at checkpoints: a killed process loses nothing
    // committed, a power cut at most the last transactions, never the
    // database's consistency.
    db_.execute("PRAGMA journal_mode = WAL");
    db_.execute("PRAGMA synchronous = NORMAL");
    // 16 MiB of pages: the indexes that every upload touches at random
    // places (blobs by hash) stay in memory for stores of some 100,000
    // files; the cache is a fixed bound, not growth.
    db_.execute("PRAGMA cache_size = -16384");
    // SQLite leaves foreign keys off unless a connection asks for them. Without this line the ON
    // DELETE CASCADE clauses do nothing, and remove_model and remove_session would leave orphaned
    // rows behind. It has no effect inside a transaction, so it has to come before the schema
    // steps.
    db_.execute("PRAGMA foreign_keys = ON");
    // SQLite reports user_version 0 for a database that has never set it, which is how a new file
    // is recognised below.
    const int64_t version = db_.integer("PRAGMA user_version").value_or(0);
    // A newer schema is refused before any table is created or altered, since this build cannot
    // know what its columns mean.
    if (version > SCHEMA_VERSION) {
        throw DatabaseError(file.string() + " has schema version " + std::to_string(version) +
                            ", newer than this service's " + std::to_string(SCHEMA_VERSION));
    }
    if (version == 0) {
        create_schema();
        created_ = true;
    }
    // create_schema stops at version 1, so a new database goes through the same migration steps as
    // an old one. A schema change therefore belongs in a new step, not in SCHEMA_V1.
    migrate(version == 0 ? 1 : version);
}

void Store::create_schema() {
    // The tables and the version number commit together. If the start is cut short, user_version
    // is still 0 and no table exists, so the next start creates them afresh.
    Transaction transaction(db_);
    db_.execute(SCHEMA_V1);
    db_.execute("PRAGMA user_version = 1");
    transaction.commit();
}

void Store::migrate(int64_t from) {
    // One step at a time, each in its own transaction that also sets
    // user_version, so an interrupted start resumes at the step it was in.
    if (from < 2) {
        Transaction transaction(db_);
        // Adding a column that already exists is an error, so this step must not run twice;
        // setting user_version in the same transaction ensures that. Rows already present get a
        // NULL hash, which held_parts returns as empty text.
        db_.execute(SCHEMA_V2_STEP);
        db_.execute("PRAGMA user_version = 2");
        transaction.commit();
    }
    // The tests are separate ifs, not alternatives: from 1 both steps run, from 2 only this one,
    // from 3 neither. A further step goes below, together with a higher SCHEMA_VERSION.
    if (from < 3) {
        Transaction transaction(db_);
        db_.execute(SCHEMA_V3_STEP);
        db_.execute("PRAGMA user_version = 3");
        transaction.commit();
    }
}

// Positions follow MODEL_COLUMNS, so the query passed in must have selected that list, and step
// must already have returned a row.
Model Store::model_from(const Query& row) const {
    return Model{row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4),
                 row.text(5),    row.text(6), row.text(7), row.text(8)};
}

std::optional<Model> Store::model(const std::string& name) {
    Query query = db_.query(std::string("SELECT ") + MODEL_COLUMNS + " FROM models WHERE name = ?1");
    if (!query.bind(name).step()) return std::nullopt;
    return model_from(query);
}

std::optional<Model> Store::model(int64_t id) {
    Query query = db_.query(std::string("SELECT ") + MODEL_COLUMNS + " FROM models WHERE id = ?1");
    if (!query.bind(id).step()) return std::nullopt;
    return model_from(query);
}

std::vector<Model> Store::models() {
    Query query = db_.query(std::string("SELECT ") + MODEL_COLUMNS + " FROM models ORDER BY id");
    std::vector<Model> out;
    while (query.step()) out.push_back(model_from(query));
    return out;
}

int64_t Store::add_model(const Model& model) {
    // A NULL id asks SQLite for the next one.
    Query insert = db_.query(
        "INSERT INTO models (id, name, task_type, ai_framework, created_by, license, description, created_at, "
        "updated_at) VALUES (nullif(?1, 0), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // A model.id of 0 turns into NULL and gets a fresh id; any other value is stored as given. A
    // name already taken violates the UNIQUE constraint and the insert fails.
    insert.bind(model.id, model.name, model.task_type, model.ai_framework, model.created_by, model.license,
                model.description, model.created_at, model.updated_at)
        .run();
    // The id column is the table's rowid, so this is the model's id whether SQLite chose it or the
    // caller set it. No other insert may come in between.
    return db_.integer("SELECT last_insert_rowid()").value_or(0);
}

// AUTOINCREMENT keeps the highest id used in sqlite_sequence and hands out the next one above it.
// Taking the maximum means the counter never moves back: with seq at 5 and last_used 9 the next id
// is 10, while a seq of 12 stays 12.
void Store::reserve_model_ids(int64_t last_used) {
    db_.query("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'models'").bind(last_used).run();
    // The counter row for models appears with the first insert into that table, so on an empty
    // catalogue the update matches nothing. An update that leaves the value unchanged still counts
    // as a change and does not lead here.
    if (db_.changes() == 0) {
        db_.query("INSERT INTO sqlite_sequence (name, seq) VALUES ('models', ?1)").bind(last_used).run();
    }
}

void Store::set_model_updated(int64_t id, const std::string& updated_at) {
    db_.query("UPDATE models SET updated_at = ?2 WHERE id = ?1").bind(id, updated_at).run();
}

std::vector<std::string> Store::remove_model(int64_t id) {
    std::vector<std::string> hashes;
    // Its sessions' plans go too: content only they kept is released.
    Query query = db_.query(
        "SELECT hash FROM files WHERE model_id = ?1 UNION SELECT f.hash FROM session_files f JOIN sessions s ON "
        "s.id = f.session_id WHERE s.model_id = ?1 AND f.reuse = 1");
    // The hashes have to be read before the delete, because the cascade takes the rows they come
    // from. UNION also removes duplicates, so a hash shared by several files or versions is listed
    // once.
    query.bind(id);
    while (query.step()) hashes.push_back(query.text(0));
    // The foreign keys take the versions, files, sessions and parts along.
    db_.query("DELETE FROM models WHERE id = ?1").bind(id).run();
    // These are candidates only. The blob rows are still there, and other models may refer to the
    // same content; release_blob decides for each hash.
    return hashes;
}

std::optional<int64_t> Store::version_id(int64_t model_id, const std::string& name) {
    Query query = db_.query("SELECT id FROM versions WHERE model_id = ?1 AND name = ?2");
    if (!query.bind(model_id, name).step()) return std::nullopt;
    return query.integer(0);
}

VersionSummary Store::summary(int64_t model_id, int64_t version_id) {
    Query query =
        db_.query("SELECT count(*), coalesce(sum(size), 0) FROM files WHERE model_id = ?1 AND version_id = ?2");
    // An aggregate without GROUP BY yields one row even when no file matches, so the result of
    // step needs no check. The sum over no rows would be NULL, hence the coalesce to 0. Name and
    // creation time stay unset; published fills them in.
    query.bind(model_id, version_id).step();
    VersionSummary out;
    out.file_count = static_cast<uint64_t>(query.integer(0));
    out.total_size = static_cast<uint64_t>(query.integer(1));
    return out;
}

std::vector<VersionSummary> Store::published(int64_t model_id) {
    Query query = db_.query("SELECT id, name, created_at FROM versions WHERE model_id = ?1 ORDER BY id");
    query.bind(model_id);
    // The version rows are read to the end first, and the totals are then queried once per
    // version. The draft has no row in versions, so it does not appear here.
    std::vector<std::pair<int64_t, VersionSummary>> rows;
    while (query.step()) {
        VersionSummary version;
        version.name = query.text(1);
        version.created_at = query.text(2);
        rows.emplace_back(query.integer(0), std::move(version));
    }
    std::vector<VersionSummary> out;
    for (auto& [id, version] : rows) {
        const VersionSummary totals = summary(model_id, id);
        version.file_count = totals.file_count;
        version.total_size = totals.total_size;
        out.push_back(std::move(version));
    }
    return out;
}

// Copies the draft's records under the new version's id and leaves the draft as it is: with three
// draft files and new id 7, three more rows carry version_id 7. Content is not copied, only its
// hashes, and from then on these rows keep the blobs alive even if the draft drops them. A name
// the model already uses fails on the UNIQUE constraint. Both inserts need the caller's
// transaction, or a failure between them would leave a version without files.
void Store::publish(int64_t model_id, const std::string& name, const std::string& created_at) {
    db_.query("INSERT INTO versions (model_id, name, created_at) VALUES (?1, ?2, ?3)")
        .bind(model_id, name, created_at)
        .run();
    const int64_t id = db_.integer("SELECT last_insert_rowid()").value_or(0);
    db_.query(
           "INSERT INTO files (model_id, version_id, path, hash, size, updated_at) "
           "SELECT model_id, ?2, path, hash, size, updated_at FROM files WHERE model_id = ?1 AND version_id = 0")
        .bind(model_id, id)
        .run();
}

std::optional<FileRecord> Store::file(int64_t model_id, int64_t version_id, const std::string& path) {
    Query query = db_.query(
        "SELECT hash, size, updated_at FROM files WHERE model_id = ?1 AND version_id = ?2 AND path = ?3");
    if (!query.bind(model_id, version_id, path).step()) return std::nullopt;
    return FileRecord{query.text(0), static_cast<uint64_t>(query.integer(1)), query.text(2)};
}

Manifest Store::files(int64_t model_id, int64_t version_id, const std::string& prefix) {
    // The prefix becomes a range on the primary key, which the index can serve directly. For "a/"
    // the end is "a0", as '0' is the byte after '/', so "a/b" is inside and "ab" is not. An empty
    // end switches the upper limit off. The match is by bytes and not by folder: the prefix "a"
    // also takes in "ab".
    const std::string end = prefix_end(prefix);
    Query query = db_.query(
        "SELECT path, hash, size, updated_at FROM files WHERE model_id = ?1 AND version_id = ?2 AND path >= ?3 "
        "AND (?4 = '' OR path < ?4) ORDER BY path");
    query.bind(model_id, version_id, prefix, end);
    Manifest out;
    while (query.step()) {
        // The query sorts by path, so each record belongs at the end of the map and the hint
        // spares a search.
        out.emplace_hint(out.end(), query.text(0),
                         FileRecord{query.text(1), static_cast<uint64_t>(query.integer(2)), query.text(3)});
    }
    return out;
}

std::optional<std::string> Store::put_draft_file(int64_t model_id, const std::string& path, const FileRecord& record) {
    std::optional<std::string> replaced;
    // The old hash must be read before the upsert overwrites it. It is returned even when the new
    // record has the same hash; release_blob then keeps the blob, because the draft still names
    // it.
    if (auto old = file(model_id, DRAFT_ID, path)) replaced = std::move(old->hash);
    db_.query(
           "INSERT INTO files (model_id, version_id, path, hash, size, updated_at) VALUES (?1, 0, ?2, ?3, ?4, ?5) "
           "ON CONFLICT (model_id, version_id, path) DO UPDATE SET hash = excluded.hash, size = excluded.size, "
           "updated_at = excluded.updated_at")
        .bind(model_id, path, record.hash, record.size, record.updated_at)
        .run();
    return replaced;
}

// Only the record goes, and its hash is not returned. A caller that wants to release the content
// has to look the hash up beforehand with file.
void Store::remove_draft_file(int64_t model_id, const std::string& path) {
    db_.query("DELETE FROM files WHERE model_id = ?1 AND version_id = 0 AND path = ?2").bind(model_id, path).run();
}

std::optional<uint64_t> Store::blob(const std::string& hash) {
    Query query = db_.query("SELECT size FROM blobs WHERE hash = ?1");
    if (!query.bind(hash).step()) return std::nullopt;
    return static_cast<uint64_t>(query.integer(0));
}

void Store::add_blob(const std::string& hash, uint64_t size) {
    db_.query("INSERT INTO blobs (hash, size) VALUES (?1, ?2) ON CONFLICT (hash) DO UPDATE SET size = excluded.size")
        .bind(hash, size)
        .run();
}

// Check and delete are one statement, and the check spans all models, versions and open sessions.
// Call it after the referring record has been changed or removed, since a reference still in place
// keeps the row. False means either that the blob is still claimed or that it had no row.
bool Store::release_blob(const std::string& hash) {
    db_.query(std::string("DELETE FROM blobs WHERE hash = ?1 AND ") + UNCLAIMED_BLOB).bind(hash).run();
    return db_.changes() > 0;
}

int64_t Store::release_unclaimed_blobs() {
    db_.execute(std::string("DELETE FROM blobs WHERE ") + UNCLAIMED_BLOB);
    return db_.changes();
}

std::vector<std::string> Store::blob_hashes() {
    Query query = db_.query("SELECT hash FROM blobs");
    std::vector<std::string> out;
    while (query.step()) out.push_back(query.text(0));
    return out;
}

void Store::add_session(const Session& session, int64_t touched_at) {
    // The session row goes first because the file rows refer to it by foreign key.
    db_.query("INSERT INTO sessions (id, model_id, chunk_size, created_at, touched_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(session.id, session.model_id, session.chunk_size, session.created_at, touched_at)
        .run();
    Query insert = db_.query(
        "INSERT INTO session_files (session_id, file_id, declared_path, path, hash, size, part_count, reuse, key) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const SessionFile& file : session.files) {
        // The statement is prepared once and bound anew for each file. An id that file_number
        // rejects is stored as 0, and the primary key allows one file per number within a session.
        insert.bind(session.id, file_number(file.file_id).value_or(0), file.declared_path, file.path, file.hash,
                    file.size, file.part_count, file.reuse, file.key)
            .run();
    }
}

std::optional<Session> Store::session(const std::string& id) {
    // The sessions table keeps just the model's id; the join supplies its name.
    Query query = db_.query(
        "SELECT s.model_id, m.name, s.chunk_size, s.created_at FROM sessions s JOIN models m ON m.id = s.model_id "
        "WHERE s.id = ?1");
    if (!query.bind(id).step()) return std::nullopt;
    Session session;
    session.id = id;
    session.model_id = query.integer(0);
    session.model_name = query.text(1);
    session.chunk_size = static_cast<uint64_t>(query.integer(2));
    session.created_at = query.text(3);
    return session;
}

std::vector<SessionFile> Store::session_files(const std::string& id) {
    // The ids are integers here, so file 2 comes before file 10, which text order would reverse.
    // An unknown session gives an empty list, the same as a session without files.
    Query query = db_.query(std::string("SELECT ") + SESSION_FILE_COLUMNS +
                                  " FROM session_files WHERE session_id = ?1 ORDER BY file_id");
    query.bind(id);
    std::vector<SessionFile> out;
    while (query.step()) out.push_back(session_file_from(query));
    return out;
}

std::optional<SessionFile> Store::session_file(const std::string& id, const std::string& file_id) {
    const auto number = file_number(file_id);
    // An id that cannot be a file number, such as "abc" or ten digits, is answered as unknown
    // without a query.
    if (!number) return std::nullopt;
    Query query = db_.query(std::string("SELECT ") + SESSION_FILE_COLUMNS +
                                  " FROM session_files WHERE session_id = ?1 AND file_id = ?2");
    if (!query.bind(id, *number).step()) return std::nullopt;
    return session_file_from(query);
}

void Store::touch_session(const std::string& id, int64_t touched_at) {
    db_.query("UPDATE sessions SET touched_at = ?2 WHERE id = ?1").bind(id, touched_at).run();
}

// The cascade removes the session's file rows and with them its claims on blobs. Held parts belong
// to the model and key, not to the session, so they stay and show up in unclaimed_part_keys if no
// other session names their key.
void Store::remove_session(const std::string& id) {
    db_.query("DELETE FROM sessions WHERE id = ?1").bind(id).run();
}

int64_t Store::remove_sessions_untouched_since(int64_t cutoff) {
    // The comparison is strict: with a cutoff of 1000, a session touched at 999 goes and one
    // touched at 1000 stays. The cutoff must be in the same unit as the touched_at values passed
    // in.
    db_.query("DELETE FROM sessions WHERE touched_at < ?1").bind(cutoff).run();
    return db_.changes();
}

std::vector<HeldPart> Store::held_parts(int64_t model_id, const std::string& key) {
    Query query =
        db_.query("SELECT number, size, coalesce(hash, '') FROM held_parts WHERE model_id = ?1 AND key = ?2 ORDER BY number");
    query.bind(model_id, key);
    std::vector<HeldPart> out;
    while (query.step()) out.push_back(HeldPart{query.integer(0), static_cast<uint64_t>(query.integer(1)), query.text(2)});
    return out;
}

void Store::hold_part(int64_t model_id, const std::string& key, int64_t number, uint64_t size, const std::string& hash) {
    // NULL, not '', for an unknown hash: the same as a row from before hashes were kept.
    Query query = db_.query(
        "INSERT INTO held_parts (model_id, key, number, size, hash) VALUES (?1, ?2, ?3, ?4, nullif(?5, '')) "
        "ON CONFLICT (model_id, key, number) DO UPDATE SET size = excluded.size, hash = excluded.hash");
    // A part that arrives again replaces the earlier row, size and hash together. If the new one
    // comes without a hash, the old hash is cleared, so it cannot be taken for that of the new
    // bytes.
    query.bind(model_id, key, number, size, hash).run();
}

void Store::release_part(int64_t model_id, const std::string& key, int64_t number) {
    db_.query("DELETE FROM held_parts WHERE model_id = ?1 AND key = ?2 AND number = ?3")
        .bind(model_id, key, number)
        .run();
}

void Store::release_parts(int64_t model_id, const std::string& key) {
    db_.query("DELETE FROM held_parts WHERE model_id = ?1 AND key = ?2").bind(model_id, key).run();
}

// DISTINCT folds the parts of one file together: a key with parts 1, 2 and 3 is listed once.
// Nothing is deleted here; release_parts drops the rows of a key.
std::vector<std::pair<int64_t, std::string>> Store::unclaimed_part_keys() {
    Query query = db_.query(
        "SELECT DISTINCT model_id, key FROM held_parts h "
        "WHERE NOT EXISTS (SELECT 1 FROM session_files f WHERE f.key = h.key)");
    std::vector<std::pair<int64_t, std::string>> out;
    while (query.step()) out.emplace_back(query.integer(0), query.text(1));
    return out;
}

std::vector<std::tuple<int64_t, std::string, int64_t, uint64_t>> Store::all_held_parts() {
    // Without an ORDER BY the rows come in no promised order.
    Query query = db_.query("SELECT model_id, key, number, size FROM held_parts");
    std::vector<std::tuple<int64_t, std::string, int64_t, uint64_t>> out;
    while (query.step()) {
        out.emplace_back(query.integer(0), query.text(1), query.integer(2), static_cast<uint64_t>(query.integer(3)));
    }
    return out;
}

}  // namespace svc
