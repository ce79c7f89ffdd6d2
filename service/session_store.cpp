/*
 * Rebuilds an index of sessions from their JSON files at construction, then keeps files, index and
 * the map of open sessions in step. The index knows open and completed sessions alike and decides
 * whether an id exists; the open map holds full content only until completion. Adding writes the
 * file before the maps change, then trims the surplus.
 */
#include "session_store.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "file_io.hpp"

namespace svc {

namespace fs = std::filesystem;

SessionStore::SessionStore(const Storage& storage) : storage_(storage) {
    for (const auto& item : fs::directory_iterator(storage_.session_dir())) {
        if (!item.is_regular_file() || item.path().extension() != ".json") continue;
        const std::string id = item.path().stem().string();
        try {
            Session session = read(id);
            // Later reads and removals derive the file name from the id, so a file whose name
            // differs from its stored id is skipped.
            if (session.id != id) continue;
            index_[id] = Entry{session.model_id, session.created_at, session.completed};
            if (!session.completed) open_[id] = std::move(session);
        } catch (const std::exception& error) {
            // A damaged session file loses that session only.
            std::fprintf(stderr, "tarvik-local-service: skipping %s: %s\n", item.path().c_str(), error.what());
        }
    }
}

bool SessionStore::is_completed(const std::string& id) const {
    const auto found = index_.find(id);
    return found != index_.end() && found->second.completed;
}

// The pointer leads into the map: adding other sessions leaves it valid, completing or forgetting
// this one does not.
const Session* SessionStore::open_session(const std::string& id) const {
    const auto found = open_.find(id);
    return found == open_.end() ? nullptr : &found->second;
}

std::optional<Session> SessionStore::find(const std::string& id) const {
    if (!contains(id)) return std::nullopt;  // never a file name taken from a request unchecked
    if (const Session* open = open_session(id)) return *open;
    return read(id);
}

void SessionStore::add(Session session) {
    write(session);
    // Copied because the session may be moved from below while its id is still the key.
    const std::string id = session.id;
    index_[id] = Entry{session.model_id, session.created_at, session.completed};
    if (session.completed) {
        open_.erase(id);
    } else {
        open_[id] = std::move(session);
    }
    prune();
}

void SessionStore::complete(const std::string& id, Json summary) {
    const auto found = open_.find(id);
    if (found == open_.end()) throw std::logic_error("no open upload session " + id);
    Session& session = found->second;
    session.completed = true;
    session.summary = std::move(summary);
    write(session);
    index_[id].completed = true;
    // Erased last, since session refers into this entry.
    open_.erase(found);
}

void SessionStore::remove_model(int64_t model_id) {
    // Ids are gathered first: forgetting while iterating would invalidate the loop's iterator.
    std::vector<std::string> doomed;
    for (const auto& [id, entry] : index_) {
        if (entry.model_id == model_id) doomed.push_back(id);
    }
    for (const auto& id : doomed) forget(id);
}

Session SessionStore::read(const std::string& id) const {
    const fs::path path = storage_.session_path(id);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return session_from_json(Json::parse(text));
}

void SessionStore::write(const Session& session) const {
    write_file_atomically(storage_.session_path(session.id), session_to_json(session).dump());
}

// The id must not refer to a key inside either map, as the first erase would destroy it before the
// second uses it.
void SessionStore::forget(const std::string& id) {
    std::error_code ignored;
    fs::remove(storage_.session_path(id), ignored);
    index_.erase(id);
    open_.erase(id);
}

// The oldest completed sessions go first once there are too many.
void SessionStore::prune() {
    if (index_.size() <= MAX_KEPT_SESSIONS) return;
    std::vector<std::pair<std::string, std::string>> completed;  // (created at, id)
    for (const auto& [id, entry] : index_) {
        if (entry.completed) completed.emplace_back(entry.created_at, id);
    }
    std::sort(completed.begin(), completed.end());
    // With 203 sessions, 150 of them completed, the oldest three go. With 205 and only two
    // completed, both go and 203 stay, because open sessions are not dropped here.
    for (size_t i = 0; i < completed.size() && index_.size() > MAX_KEPT_SESSIONS; ++i) forget(completed[i].second);
}

}  // namespace svc
