/*
 * A throw from start_next and a call to fail() both end in failure_, which stops fill() and which
 * run() rethrows once nothing is running.
 */
#include "tarvik/transfer_loop.hpp"

namespace tarvik {

void TransferLoop::run(const std::function<bool()>& start_next) {
    fill(start_next);
    while (client_.running() > 0) {
        client_.wait();
        fill(start_next);
    }
    if (failure_) std::rethrow_exception(failure_);
}

void TransferLoop::fill(const std::function<bool()>& start_next) {
    try {
        while (!failure_ && client_.has_room()) {
            if (!start_next()) return;
        }
    } catch (...) {
        // Kept rather than thrown on, so that run() still waits for transfers already under way.
        fail(std::current_exception());
    }
}

void TransferLoop::start(http::Request request, http::Client::Done done) {
    client_.start(std::move(request), std::move(done));
}

void TransferLoop::fail(std::exception_ptr failure) {
    if (!failure_) failure_ = failure;
}

}  // namespace tarvik
