/*
 * Runs handed-over work on worker threads and collects each follow-up for the owner to run. Work
 * moves from queue_ through a worker to finished_ under mutex_. The outstanding_ count is outside
 * that lock, so handing over, taking back and abandoning belong to one thread.
 */
#include "tarvik/transfer/finishing_pool.hpp"

#include <algorithm>
#include <chrono>

namespace tarvik {

FinishingPool::FinishingPool(size_t threads, size_t most_at_once, std::function<void()> on_finished)
    : threads_(std::max<size_t>(threads, 1)),
      most_at_once_(std::max<size_t>(most_at_once, 1)),
      on_finished_(std::move(on_finished)) {}

FinishingPool::~FinishingPool() {
    // Emptying the queue first lets the workers leave as soon as they see stopping_.
    abandon();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void FinishingPool::hand_over(Work work, Then then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(std::move(work), std::move(then));
        // One more thread while there is more work than threads.
        if (workers_.size() < threads_ && queue_.size() + working_ > workers_.size()) {
            workers_.emplace_back([this] { work_on(); });
        }
    }
    ++outstanding_;
    queued_.notify_one();
}

void FinishingPool::work_on() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Waking with nothing queued means stopping_ is set.
        if (queue_.empty()) return;
        auto [work, then] = std::move(queue_.front());
        queue_.pop_front();
        ++working_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Destroys what the work captured before it counts as ended, and outside the lock.
        work = nullptr;
        lock.lock();
        --working_;
        // Under the same lock as the decrement, so once abandon() sees working_ at 0, no late
        // entry can follow its clear.
        finished_.emplace_back(std::move(then), failure);
        ended_.notify_all();
        // Called with mutex_ held, so the callback must not call back into the pool's locking
        // methods.
        if (wake_ && on_finished_) on_finished_();
    }
}

void FinishingPool::wake_me(bool wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = wake;
    // Work that ended before the request is reported at once; otherwise its wake-up would be lost.
    if (wake && !finished_.empty() && on_finished_) on_finished_();
}

std::vector<std::pair<FinishingPool::Then, std::exception_ptr>> FinishingPool::take_finished() {
    std::vector<std::pair<Then, std::exception_ptr>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping lets the caller run the follow-ups without the lock.
        taken.swap(finished_);
    }
    outstanding_ -= taken.size();
    return taken;
}

bool FinishingPool::wait_for_finished(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, wait, [this] { return !finished_.empty(); });
}

void FinishingPool::abandon() {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.clear();
    ended_.wait(lock, [this] { return working_ == 0; });
    finished_.clear();
    outstanding_ = 0;
}

}  // namespace tarvik
