#pragma once
// Several files hashed at once, as the cores allow, for steps that hash a
// list of files before anything is sent: reported as if they had been hashed
// one after the other.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarvik::hash {

/// How many files to hash at once for `jobs` transfers: `min(jobs, cores,
/// files)`, at least 1. Hashing is bound by the cores, whatever the jobs.
unsigned hashing_jobs(int jobs, size_t files);

/// Hashes item `index`, telling `on_bytes` of every block as it goes.
using HashOne = std::function<void(size_t index, const std::function<void(size_t bytes)>& on_bytes)>;

/// As HashOne, told also which job runs it (below the number of jobs; 0 for
/// every item when there is one job), so that each job can keep its own
/// scratch from item to item.
using HashOneOnJob =
    std::function<void(size_t index, unsigned job, const std::function<void(size_t bytes)>& on_bytes)>;

/// What the hashing reports, always on the calling thread.
struct HashReport {
    /// Item `index` is under way: told for every item, in order, once all
    /// before it are done or under way (as one job after the other would).
    std::function<void(size_t index)> started;
    /// Bytes just hashed, of any item.
    std::function<void(size_t bytes)> hashed;
};

/// Runs `hash_one` for every index below `count`: with one job in order on
/// the calling thread; with more, on `jobs` threads that take the items in
/// order. Either way a signal's request to stop ends it with Interrupted
/// (between blocks), and the first item that fails in the list's order
/// fails the whole with its own exception (once it is known, no new item
/// starts).
void hash_each(size_t count, unsigned jobs, const HashOne& hash_one, const HashReport& report);
void hash_each(size_t count, unsigned jobs, const HashOneOnJob& hash_one, const HashReport& report);

}  // namespace tarvik::hash
