#include "tarvik/transfer/transfer_loop.hpp"

#include <algorithm>
#include <thread>

#include "tarvik/shared/stop_request.hpp"

namespace tarvik {

void TransferLoop::run(const std::function<bool()>& start_next) {
    fill(start_next);
    while (client_.running() > 0 || client_.answers_waiting() || !later_.empty() || !again_.empty()) {
        wait_for_something();
        run_due_actions();
        fill(start_next);
    }
    if (failure_) std::rethrow_exception(failure_);
}

// Until a transfer ends or the next action is due; with nothing running,
// a plain wait that a request to stop cuts short. One ended transfer at a
// time: the slot it frees is filled, and its request sent, before the Done
// of the next one that ended with it runs.
void TransferLoop::wait_for_something() {
    if (later_.empty()) {
        client_.wait_for_next();
        return;
    }
    const Clock::time_point due = later_.begin()->first;
    if (client_.running() > 0 || client_.answers_waiting()) {
        client_.wait_for_next_until(due);
        return;
    }
    for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
        stop::throw_if_requested();
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
    stop::throw_if_requested();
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
        while (!failure_ && client_.has_room()) {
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
