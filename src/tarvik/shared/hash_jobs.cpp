#include "tarvik/shared/hash_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvik/shared/stop_request.hpp"

namespace tarvik::hash {
namespace {

// Thrown into a hashing thread whose caller has left.
struct Abandoned {};

// What the hashing threads share with the calling thread. Each item's end
// is an atomic flag, so the threads never queue on a lock for it; the lock
// only guards the caller's sleep.
struct Shared {
    explicit Shared(size_t count) : done(new std::atomic<bool>[count]), failures(count) {
        for (size_t i = 0; i < count; ++i) done[i] = false;
    }

    std::atomic<size_t> next = 0;
    std::atomic<size_t> limit = SIZE_MAX;  // no item past a failed one is started
    std::atomic<int64_t> hashed = 0;
    std::atomic<bool> abandoned = false;
    std::unique_ptr<std::atomic<bool>[]> done;
    std::vector<std::exception_ptr> failures;  // each written by its own thread, before its `done`
    std::atomic<unsigned> finished = 0;        // threads
    std::atomic<size_t> watched = 0;           // the item the caller waits for
    std::mutex mutex;
    std::condition_variable changed;

    void wake() {
        { std::lock_guard<std::mutex> guard(mutex); }
        changed.notify_one();
    }
};

void hash_in_turn(size_t count, const HashOneOnJob& hash_one, const HashReport& report) {
    const std::function<void(size_t)> on_bytes = [&report](size_t bytes) {
        if (report.hashed) report.hashed(bytes);
        stop::throw_if_requested();
    };
    for (size_t index = 0; index < count; ++index) {
        stop::throw_if_requested();
        if (report.started) report.started(index);
        hash_one(index, 0, on_bytes);
    }
}

void take_items(Shared& shared, size_t count, unsigned job, const HashOneOnJob& hash_one) {
    const std::function<void(size_t)> on_bytes = [&shared](size_t bytes) {
        shared.hashed += static_cast<int64_t>(bytes);
        if (shared.abandoned) throw Abandoned{};
        stop::throw_if_requested();
    };
    // A caller that hears no more, or a failure before this item: no other starts.
    const auto may_start = [&](size_t index) { return index < count && index < shared.limit && !shared.abandoned; };
    for (size_t index = shared.next++; may_start(index); index = shared.next++) {
        bool failed = false;
        try {
            hash_one(index, job, on_bytes);
        } catch (const Abandoned&) {
            break;
        } catch (...) {
            shared.failures[index] = std::current_exception();
            failed = true;
        }
        if (failed) {
            size_t limit = shared.limit;
            while (index < limit && !shared.limit.compare_exchange_weak(limit, index)) {
            }
        }
        shared.done[index] = true;
        // Woken only for what it waits for: many small files would wake it
        // for every one.
        if (index == shared.watched) shared.wake();
    }
    ++shared.finished;
    shared.wake();
}

// The threads end on every way out: told to leave at their next block when
// the calling thread leaves early, joined before the state they share goes.
struct Threads {
    Shared& shared;
    std::vector<std::thread> threads;
    ~Threads() {
        shared.abandoned = true;
        for (std::thread& thread : threads) thread.join();
    }
};

// The report, from the calling thread: bytes as they are hashed, and every
// item in order up to the first one not yet done, each once.
void report_until_finished(Shared& shared, unsigned jobs, size_t count, const HashReport& report) {
    size_t first_open = 0;
    size_t told = 0;  // items reported as started
    int64_t shown = 0;
    for (;;) {
        while (first_open < count && shared.done[first_open] && shared.failures[first_open] == nullptr) {
            ++first_open;
        }
        const bool all_finished = shared.finished == jobs;
        const size_t tell_to = std::min({first_open + 1, count, shared.limit.load()});
        for (; told < tell_to; ++told) {
            if (report.started) report.started(told);
        }
        const int64_t now = shared.hashed;
        if (report.hashed && now > shown) report.hashed(static_cast<size_t>(now - shown));
        shown = now;
        stop::throw_if_requested();
        if (all_finished) return;
        // What changed while the report ran is seen at once, not a wait later.
        const size_t seen = first_open;
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.watched = seen;
        shared.changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
            // A failed item holds the report where it is: only the threads' end is news then.
            return shared.finished == jobs || (seen < count && shared.done[seen] && shared.failures[seen] == nullptr);
        });
    }
}

}  // namespace

unsigned hashing_jobs(int jobs, size_t files) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t most = std::min<size_t>({static_cast<size_t>(std::max(1, jobs)), cores, std::max<size_t>(1, files)});
    return static_cast<unsigned>(most);
}

void hash_each(size_t count, unsigned jobs, const HashOne& hash_one, const HashReport& report) {
    const HashOneOnJob on_any_job = [&hash_one](size_t index, unsigned, const std::function<void(size_t)>& on_bytes) {
        hash_one(index, on_bytes);
    };
    hash_each(count, jobs, on_any_job, report);
}

void hash_each(size_t count, unsigned jobs, const HashOneOnJob& hash_one, const HashReport& report) {
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, count));
    if (jobs <= 1) {
        hash_in_turn(count, hash_one, report);
        return;
    }
    Shared shared(count);
    {
        Threads threads{shared, {}};
        for (unsigned job = 0; job < jobs; ++job) {
            threads.threads.emplace_back(
                [&shared, count, job, &hash_one] { take_items(shared, count, job, hash_one); });
        }
        report_until_finished(shared, jobs, count, report);
    }
    stop::throw_if_requested();
    for (const std::exception_ptr& failure : shared.failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace tarvik::hash
