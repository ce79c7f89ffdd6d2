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
// run(). With several jobs, work a transfer hands over (off_loop) runs on a
// few threads of the loop's own while the loop sends the next requests; its
// follow-up runs on the loop's thread, and run() returns only once all of
// it has.

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "tarvik/http/client.hpp"
#include "tarvik/transfer/attempts.hpp"
#include "tarvik/transfer/finishing_pool.hpp"

namespace tarvik {

class TransferLoop {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferLoop(http::Client& client) : client_(client) {}
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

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
    /// Runs `work` off the loop's thread, then `then` on it with what `work`
    /// threw. With one job both run here and now, one after the other. No
    /// new transfer starts while `jobs` pieces of work are out. `work` must
    /// touch nothing the loop's thread uses meanwhile. On a stop, work not
    /// yet started is dropped (neither runs) and run() waits for the rest.
    void off_loop(FinishingPool::Work work, FinishingPool::Then then);

private:
    void fill(const std::function<bool()>& start_next);
    void wait_for_something();
    void run_due_actions();
    void run_finished_work();
    bool work_out() const { return pool_ && pool_->outstanding() > 0; }

    http::Client& client_;
    std::exception_ptr failure_;
    std::multimap<Clock::time_point, std::function<void()>> later_;
    std::deque<std::function<void()>> again_;  // retries whose wait is over, for when there is room
    std::unique_ptr<FinishingPool> pool_;       // made with the first work handed over
};

}  // namespace tarvik
