#pragma once
// How a command runs its transfers on the client, whatever their number at
// once: start what the command offers while there is room, wait for one to
// end, offer again; until nothing runs, nothing waits for its time and
// nothing is offered. With one transfer at a time this is one request after
// the other in the command's order. A transfer that failed goes again, as
// its attempts allow (attempts.hpp), once its wait is over and the client
// has room, while the others run on. The first failure stops new transfers
// and the ones waiting for their time; those under way run to their end
// (each keeps what it has written or delivered), then the failure leaves
// run().

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>

#include "tarvik/http/client.hpp"
#include "tarvik/transfer/attempts.hpp"

namespace tarvik {

class TransferLoop {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferLoop(http::Client& client) : client_(client) {}

    /// `start_next` starts one transfer through start() and returns true,
    /// or returns false when it has none to start now (more may come once
    /// a running one ends or a later action has run).
    void run(const std::function<bool()>& start_next);
    /// Starts `request`; `done` gets its answer or its failure.
    void start(http::Request request, http::Client::Done done);
    /// Runs `action` once `wait` has passed (it makes work ready for
    /// start_next), unless a failure came first. Also from a Done.
    void later(std::chrono::milliseconds wait, std::function<void()> action);
    /// After a failed attempt of a transfer: when nothing has failed the
    /// run and `attempts` grant another (`keep`: see Attempts::failed),
    /// `again` runs once the wait has passed and the client has room, before
    /// start_next is asked for new work: it starts the transfer again, or
    /// makes it ready for start_next. Otherwise false, `failure` then being
    /// the one to report. Also from a Done.
    bool retry(retry::Attempts& attempts, std::exception_ptr& failure, std::function<void()> again,
               const retry::KeepWhatCame& keep = {});
    /// The first failure recorded leaves run() once nothing runs.
    void fail(std::exception_ptr failure);
    bool failed() const { return failure_ != nullptr; }
    /// For a transfer whose answer makes more ready while others run.
    void wake() { client_.wake(); }

private:
    void fill(const std::function<bool()>& start_next);
    void wait_for_something();
    void run_due_actions();

    http::Client& client_;
    std::exception_ptr failure_;
    std::multimap<Clock::time_point, std::function<void()>> later_;
    std::deque<std::function<void()>> again_;  // retries whose wait is over, for when there is room
};

}  // namespace tarvik
