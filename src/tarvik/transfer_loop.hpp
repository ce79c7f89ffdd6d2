#pragma once
// How a command runs its transfers on the client, whatever their number at
// once: start what the command offers while there is room, wait for one to
// end, offer again; until nothing runs and nothing is offered. With one
// transfer at a time this is one request after the other in the command's
// order. The first failure stops new transfers; those under way run to
// their end (each keeps what it has written or delivered), then the
// failure leaves run().

#include <exception>
#include <functional>

#include "tarvik/http_client.hpp"

namespace tarvik {

class TransferLoop {
public:
    explicit TransferLoop(http::Client& client) : client_(client) {}

    /// `start_next` starts one transfer through start() and returns true,
    /// or returns false when it has none to start now (more may come once
    /// a running one ends).
    void run(const std::function<bool()>& start_next);
    /// Starts `request`; `done` gets its answer or its failure.
    void start(http::Request request, http::Client::Done done);
    /// The first failure recorded leaves run() once nothing runs.
    void fail(std::exception_ptr failure);
    bool failed() const { return failure_ != nullptr; }
    /// For a transfer whose answer makes more ready while others run.
    void wake() { client_.wake(); }

private:
    void fill(const std::function<bool()>& start_next);

    http::Client& client_;
    std::exception_ptr failure_;
};

}  // namespace tarvik
