/*
 * Moves a catalogue kept in JSON files into a newly created store, within a single transaction.
 * Models come first, each with its draft and versions, then open sessions, then the parts already
 * on disk, because sessions and parts are checked against the models in the store. The source
 * files are renamed only after the commit.
 */
#include "legacy_import.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace svc {
namespace {

namespace fs = std::filesystem;

Json read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Json::parse(text);
}

// Adds one row per entry of a path-to-record object, for a draft or a published version. A record
// without hash or size throws, while a missing updatedAt becomes empty text.
void import_files(Store& store, const Storage& storage, int64_t model_id, int64_t version_id, const Json& files) {
    Query insert = store.db().query(
        "INSERT OR REPLACE INTO files (model_id, version_id, path, hash, size, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& [path, record] : files.items()) {
        const std::string hash = record.at("hash").get<std::string>();
        const uint64_t size = record.at("size").get<uint64_t>();
        insert.bind(model_id, version_id, path, hash, size, record.value("updatedAt", "")).run();
        // The blob is registered only if storage holds it at exactly the recorded size; the file
        // row is written either way.
        if (storage.blob_size(hash) == size) store.add_blob(hash, size);
    }
}

// Only open sessions come along: completed ones are no longer kept.
void import_session(Store& store, const Json& item) {
    if (item.value("completed", false)) return;
    Session session;
    session.id = item.at("id").get<std::string>();
    session.model_id = item.at("modelId").get<int64_t>();
    session.chunk_size = item.at("chunkSize").get<uint64_t>();
    session.created_at = item.value("createdAt", "");
    // Skips a session whose model is not in the store, or whose id is already there. Sessions in
    // state.json are imported first, so they win over a file in the sessions directory with the
    // same id.
    if (!store.model(session.model_id) || store.session(session.id)) return;
    // All fields are read before add_session is called, so a malformed entry throws without having
    // stored part of its session.
    for (const Json& file : item.value("files", Json::array())) {
        session.files.push_back(SessionFile{file.at("fileId").get<std::string>(),
                                            file.at("declaredPath").get<std::string>(),
                                            file.at("path").get<std::string>(), file.at("hash").get<std::string>(),
                                            file.at("size").get<uint64_t>(), file.at("partCount").get<int64_t>(),
                                            file.at("reuse").get<bool>(), file.at("key").get<std::string>()});
    }
    // Counted from the import: its week of grace starts now.
    store.add_session(session, now_seconds());
}

void keep_as_backup(const fs::path& path) {
    // The data is already committed when this runs, so a failed rename is reported and not thrown.
    std::error_code error;
    fs::rename(path, path.string() + ".imported", error);
    if (error) std::fprintf(stderr, "tarvik-local-service: cannot rename %s: %s\n", path.c_str(), error.message().c_str());
}

}  // namespace

bool import_legacy_state(Storage& storage, Store& store) {
    const fs::path state_path = storage.root() / "state.json";
    const fs::path session_dir = storage.root() / "sessions";
    const bool has_state = fs::exists(state_path);
    const bool has_sessions = fs::is_directory(session_dir);
    if (!store.created() || (!has_state && !has_sessions)) return false;

    // An exception that leaves this function before the commit rolls back every row, and the JSON
    // files still have their own names.
    Transaction transaction(store.db());
    if (has_state) {
        const Json state = read_json(state_path);
        int64_t max_id = 0;
        for (const Json& item : state.value("models", Json::array())) {
            Model model;
            model.id = item.at("id").get<int64_t>();
            model.name = item.at("name").get<std::string>();
            model.task_type = item.value("taskType", "");
            model.ai_framework = item.value("aiFramework", "");
            model.created_by = item.value("createdBy", "");
            model.license = item.value("license", "");
            model.description = item.value("description", "");
            model.created_at = item.value("createdAt", "");
            model.updated_at = item.value("updatedAt", "");
            store.add_model(model);
            // Tracks the highest imported id for the reservation below. With ids 3 and 7 and a
            // nextModelId of 10, the value reserved is max(7, 10 - 1) = 9; without nextModelId it
            // is max(7, 0) = 7.
            max_id = std::max(max_id, model.id);
            // The draft's files share the table with those of published versions and are told
            // apart by DRAFT_ID. A model without a draft adds no rows.
            import_files(store, storage, model.id, DRAFT_ID, item.value("draft", Json::object()));
            for (const Json& version : item.value("versions", Json::array())) {
                store.db()
                    .query("INSERT INTO versions (model_id, name, created_at) VALUES (?1, ?2, ?3)")
                    .bind(model.id, version.at("name").get<std::string>(), version.value("createdAt", ""))
                    .run();
                // Must be read before import_files runs, because its inserts would change the last
                // row id.
                const int64_t version_id = store.db().integer("SELECT last_insert_rowid()").value_or(0);
                import_files(store, storage, model.id, version_id, version.value("files", Json::object()));
            }
        }
        // Ids of deleted models are never handed out again.
        store.reserve_model_ids(std::max(max_id, state.value("nextModelId", int64_t{1}) - 1));
        // Runs after the loop over models, since import_session drops a session whose model it
        // cannot find. An error here is not caught, unlike one from a separate session file, and
        // ends the whole import.
        for (const Json& item : state.value("sessions", Json::array())) import_session(store, item);
    }
    if (has_sessions) {
        for (const auto& item : fs::directory_iterator(session_dir)) {
            // Only regular files ending in .json count as sessions; subdirectories and other files
            // are passed over.
            if (!item.is_regular_file() || item.path().extension() != ".json") continue;
            try {
                import_session(store, read_json(item.path()));
            } catch (const std::exception& error) {
                // A damaged session file loses that session only.
                std::fprintf(stderr, "tarvik-local-service: skipping %s: %s\n", item.path().c_str(), error.what());
            }
        }
    }
    // The parts already received, for the sessions that came along; the
    // rest go with start-up's clean-up.
    for (const auto& [model_id, key, number] : storage.part_files()) {
        const auto size = storage.part_size(model_id, key, number);
        // A part is recorded with its size on disk, and only if that size can be had and its model
        // was imported.
        if (size && store.model(model_id)) store.hold_part(model_id, key, number, *size);
    }
    // Commit comes before the renames: in the other order, a failed commit would leave an empty
    // store with the source files already moved aside.
    transaction.commit();
    if (has_state) keep_as_backup(state_path);
    if (has_sessions) keep_as_backup(session_dir);
    return true;
}

}  // namespace svc
