#pragma once
// The upload sessions. Each one lives in its own file under sessions/, and
// only the open ones are also held in memory: parts look theirs up on every
// request. A completed session never changes again, so it is read back from
// its file on the rare request that asks for it. The memory the store holds
// thus follows the uploads in progress, not the number of completed sessions
// nor their file counts. Locking is the caller's business.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "storage.hpp"

namespace svc {

/// Sessions kept in all before the oldest completed ones are dropped.
inline constexpr size_t MAX_KEPT_SESSIONS = 200;

class SessionStore {
public:
    /// Reads the sessions kept under `storage`'s sessions/ folder.
    explicit SessionStore(const Storage& storage);

    bool contains(const std::string& id) const { return index_.count(id) != 0; }
    bool is_completed(const std::string& id) const;

    /// An open session, nullptr when the id names none.
    const Session* open_session(const std::string& id) const;
    /// Any session, completed ones read from their files; nullopt when unknown.
    std::optional<Session> find(const std::string& id) const;

    /// Keeps a new (or imported) session, then drops the oldest completed
    /// sessions beyond MAX_KEPT_SESSIONS in all.
    void add(Session session);
    /// Records the completion and its answer; the session leaves memory.
    void complete(const std::string& id, Json summary);
    /// Forgets every session of a model.
    void remove_model(int64_t model_id);

private:
    struct Entry {
        int64_t model_id = 0;
        std::string created_at;
        bool completed = false;
    };

    Session read(const std::string& id) const;
    void write(const Session& session) const;
    void forget(const std::string& id);
    void prune();

    const Storage& storage_;
    std::map<std::string, Entry> index_;
    std::map<std::string, Session> open_;
};

}  // namespace svc
