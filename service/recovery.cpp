#include "recovery.hpp"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <tuple>

namespace svc {

void check_content_is_accounted_for(const Storage& storage) {
    std::error_code error;
    const auto database = storage.database_path();
    const bool database_there = std::filesystem::exists(database, error) && std::filesystem::file_size(database, error) > 0 && !error;
    if (database_there || std::filesystem::exists(storage.root() / "state.json", error)) return;
    // Anything under blobs/ or parts/ counts; nothing is read or removed here.
    if (std::filesystem::is_empty(storage.root() / "blobs", error) &&
        std::filesystem::is_empty(storage.root() / "parts", error)) {
        return;
    }
    throw std::runtime_error(
        storage.root().string() + " holds stored content, but its database " + database.string() +
        " is missing or empty: refusing to start, as every stored file would be taken for a stray one and deleted "
        "(restore the database, or move the content away to start afresh)");
}

RecoveryReport recover(Storage& storage, Store& store, int64_t now) {
    RecoveryReport report;
    std::vector<std::pair<int64_t, std::string>> released_keys;
    {
        Transaction transaction(store.db());
        report.sessions_dropped = store.remove_sessions_untouched_since(now - SESSION_LIFETIME_SECONDS);
        released_keys = store.unclaimed_part_keys();
        for (const auto& [model_id, key] : released_keys) store.release_parts(model_id, key);
        // A row whose file is gone or cut short would have the plan skip a
        // part that is not there.
        for (const auto& [model_id, key, number, size] : store.all_held_parts()) {
            if (storage.part_size(model_id, key, number) != size) store.release_part(model_id, key, number);
        }
        // Nothing refers to such blobs any more (a clean-up cut short, or
        // the content that only a session dropped above planned to reuse).
        store.release_unclaimed_blobs();
        transaction.commit();
    }
    for (const auto& [model_id, key] : released_keys) storage.remove_part_dir(model_id, key);

    std::set<std::tuple<int64_t, std::string, int64_t>> held;
    for (const auto& [model_id, key, number, size] : store.all_held_parts()) held.emplace(model_id, key, number);
    for (const auto& part : storage.part_files()) {
        if (held.count(part) != 0) continue;
        const auto& [model_id, key, number] = part;
        storage.remove_part(model_id, key, number);
        ++report.parts_dropped;
    }

    int64_t kept = 0;
    for (const std::string& hash : storage.blob_files()) {
        if (store.blob(hash)) {
            ++kept;
            continue;
        }
        storage.remove_blob(hash);
        ++report.blobs_dropped;
    }
    // Every blob file left has its row; rows beyond them lack their file.
    report.blobs_missing = store.db().integer("SELECT count(*) FROM blobs").value_or(0) - kept;
    return report;
}

}  // namespace svc
