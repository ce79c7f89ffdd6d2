#include "tarvik/transfer/transfer_loop.hpp"

#include <algorithm>
#include <thread>

#include "tarvik/shared/stop_request.hpp"

namespace tarvik {

namespace {

// Threads that finish handed-over work. Making and renaming files in one
// folder hold its lock: a second thread only spins on it (10,000 small
// files on loopback: 0.9 s with one, 1.15 s with two, 1.05 s with four).
constexpr size_t FINISHING_THREADS = 1;
constexpr std::chrono::milliseconds STOP_CHECK{50};

}  // namespace

// The work still out ends before anything it uses may go.
TransferLoop::~TransferLoop() = default;

void TransferLoop::run(const std::function<bool()>& start_next) {
    try {
        fill(start_next);
        while (client_.running() > 0 || client_.answers_waiting() || !later_.empty() || !again_.empty() ||
               work_out()) {
            wait_for_something();
            run_due_actions();
            run_finished_work();
            fill(start_next);
        }
    } catch (...) {
        // Stopped: what the handed-over work uses goes once this returns.
        if (pool_) pool_->abandon();
        throw;
    }
    if (failure_) std::rethrow_exception(failure_);
}

// Until a transfer ends, handed-over work ends or the next action is due;
// with nothing running, a plain wait that a request to stop cuts short. One
// ended transfer at a time: the slot it frees is filled, and its request
// sent, before the Done of the next one that ended with it runs.
void TransferLoop::wait_for_something() {
    const bool transfers = client_.running() > 0 || client_.answers_waiting();
    if (transfers) {
        // Woken by the work that ends only when no transfer may start
        // before it does; otherwise it is taken when a transfer ends.
        const bool for_work = pool_ && !pool_->has_room();
        if (for_work) pool_->wake_me(true);
        if (later_.empty()) {
            client_.wait_for_next();
        } else {
            client_.wait_for_next_until(later_.begin()->first);
        }
        if (for_work) pool_->wake_me(false);
        return;
    }
    if (later_.empty() && !work_out()) {
        client_.wait_for_next();
        return;
    }
    for (Clock::time_point now = Clock::now();; now = Clock::now()) {
        stop::throw_if_requested();
        Clock::duration wait = STOP_CHECK;
        if (!later_.empty()) {
            const Clock::time_point due = later_.begin()->first;
            if (now >= due) return;
            wait = std::min<Clock::duration>(due - now, wait);
        }
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        if (!work_out()) {
            std::this_thread::sleep_for(wait_ms);
        } else if (pool_->wait_for_finished(wait_ms)) {
            return;
        }
    }
}

void TransferLoop::off_loop(FinishingPool::Work work, FinishingPool::Then then) {
    if (client_.jobs() <= 1) {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        then(failure);
        return;
    }
    if (!pool_) {
        pool_ = std::make_unique<FinishingPool>(FINISHING_THREADS, client_.jobs(),
                                                [this] { client_.wake_from_another_thread(); });
    }
    pool_->hand_over(std::move(work), std::move(then));
}

void TransferLoop::run_finished_work() {
    if (!pool_) return;
    for (auto& [then, failure] : pool_->take_finished()) {
        try {
            then(failure);
        } catch (...) {
            fail(std::current_exception());
        }
    }
}

void TransferLoop::run_due_actions() {
    while (!later_.empty() && later_.begin()->first <= Clock::now()) {
        std::function<void()> action = std::move(later_.begin()->second);
        later_.erase(later_.begin());
        try {
            action();
        } catch (...) {
            fail(std::current_exception());
        }
    }
}

void TransferLoop::fill(const std::function<bool()>& start_next) {
    try {
        while (!failure_ && client_.has_room() && (!pool_ || pool_->has_room())) {
            if (!again_.empty()) {
                const std::function<void()> again = std::move(again_.front());
                again_.pop_front();
                again();
            } else if (!start_next()) {
                return;
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

void TransferLoop::start(http::Request request, http::Client::Done done) {
    client_.start(std::move(request), std::move(done));
}

void TransferLoop::later(std::chrono::milliseconds wait, std::function<void()> action) {
    if (failure_) return;
    later_.emplace(Clock::now() + wait, std::move(action));
}

bool TransferLoop::retry(retry::Attempts& attempts, std::exception_ptr& failure, std::function<void()> again,
                         const retry::KeepWhatCame& keep) {
    if (failed()) return false;
    const std::optional<retry::Millis> wait = attempts.failed(failure, keep);
    if (!wait) return false;
    later(*wait, [this, again = std::move(again)]() mutable { again_.push_back(std::move(again)); });
    return true;
}

void TransferLoop::fail(std::exception_ptr failure) {
    if (!failure_) failure_ = failure;
    // What waits for its time is new work: none starts after a failure.
    later_.clear();
    again_.clear();
}

}  // namespace tarvik
