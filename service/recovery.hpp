#pragma once
// Start-up clean-up. A crash can leave a file without its row (a part or a
// blob moved into place whose transaction never committed) or a file whose
// row is gone (removed after the commit that dropped it); both are removed
// here, so that what the store lists and what the disk holds agree. Upload
// sessions untouched for a week are dropped, with the parts that only they
// could use.

#include <cstdint>

#include "storage.hpp"
#include "store.hpp"

namespace svc {

inline constexpr int64_t SESSION_LIFETIME_SECONDS = int64_t{7} * 24 * 3600;

struct RecoveryReport {
    int64_t sessions_dropped = 0;
    int64_t parts_dropped = 0;
    int64_t blobs_dropped = 0;
    int64_t blobs_missing = 0;
};

/// Fails (std::runtime_error) when the data directory holds stored content
/// (blobs or parts) while its database is missing or empty and no older
/// catalogue is there to import: starting would take every file for a
/// stray one and delete it. Call before the store is opened.
void check_content_is_accounted_for(const Storage& storage);

/// Removes only what the store, read whole, does not account for.
RecoveryReport recover(Storage& storage, Store& store, int64_t now);

}  // namespace svc
