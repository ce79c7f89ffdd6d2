#pragma once
// A few threads that finish work a transfer loop hands over (a small file
// made, written and renamed in one go), so that the loop's own thread goes
// on sending requests meanwhile. What a piece of work threw, and what is to
// follow it, come back to the loop's thread: take_finished() returns them
// in the order the work ended. At most `most_at_once` pieces of work are
// handed over and not yet taken back (has_room), so what they hold stays
// bounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik {

class FinishingPool {
public:
    using Work = std::function<void()>;
    using Then = std::function<void(std::exception_ptr failure)>;

    /// `threads` workers (at least 1), started with the first work;
    /// `on_finished` is called on a worker's thread when a piece of work has
    /// ended while the loop asked to be woken for it (wake_me).
    FinishingPool(size_t threads, size_t most_at_once, std::function<void()> on_finished);
    /// Abandons what was not started and waits for what was.
    ~FinishingPool();
    FinishingPool(const FinishingPool&) = delete;
    FinishingPool& operator=(const FinishingPool&) = delete;

    bool has_room() const { return outstanding_ < most_at_once_; }
    /// Whether work that ends calls `on_finished`: the loop asks for it
    /// only while it waits for the work (not for transfers that end anyway).
    void wake_me(bool wake);
    /// Handed over and not yet taken back.
    size_t outstanding() const { return outstanding_; }
    void hand_over(Work work, Then then);
    /// The work that has ended since the last call, each with what it threw.
    std::vector<std::pair<Then, std::exception_ptr>> take_finished();
    /// Waits until some work has ended (true) or `wait` has passed.
    bool wait_for_finished(std::chrono::milliseconds wait);
    /// Drops the work not started (nothing of it ran) and waits for the work
    /// under way to end; what they would have followed with is dropped too.
    void abandon();

private:
    void work_on();

    const size_t threads_;
    const size_t most_at_once_;
    const std::function<void()> on_finished_;
    size_t outstanding_ = 0;  // the loop's count: handed over, not taken back
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable ended_;
    std::deque<std::pair<Work, Then>> queue_;
    std::vector<std::pair<Then, std::exception_ptr>> finished_;
    size_t working_ = 0;
    bool wake_ = false;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tarvik
