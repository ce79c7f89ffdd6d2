#pragma once
// The HTTP/1.1 client: up to `jobs` requests at once on the calling thread,
// through libcurl's multi interface (no worker threads; one lock, for a
// wake from another thread), sharing one pool of at most that many
// kept-alive connections. With one job it
// sends one request after the other on one reused connection. No redirects,
// TLS verified, proxies from the environment. It sends a request again on
// its own only where the request allows it (client_may_resend: a GET), and
// then at most once: one whose kept-alive connection holds bytes an earlier
// answer left behind goes again on a new connection, and one whose reused
// connection died before any answer is sent again by libcurl. Any other
// request is never sent twice by the client: it may have been applied.
// Every sending calls the request's on_send (its trace line).

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <vector>

#include "tarvik/http/message.hpp"
#include "tarvik/http/patience.hpp"
#include "tarvik/http/rate_limit.hpp"

namespace tarvik::http {

class Client {
public:
    /// Called once a started request has ended: with its answer (any
    /// status), or with what went wrong (`failure` set, answer empty).
    using Done = std::function<void(Response&& response, std::exception_ptr failure)>;

    /// Up to `jobs` (at least 1) requests at once.
    explicit Client(int jobs = 1, Patience patience = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int jobs() const { return jobs_; }
    const Patience& patience() const { return patience_; }
    int running() const { return running_; }
    bool has_room() const { return running_ < jobs_; }

    /// Starts `request` (the client keeps it until it ends). At most
    /// jobs() requests run at once; starting one more is a fault.
    void start(Request request, Done done);
    /// Moves the running transfers on until at least one has ended, and
    /// calls the Done of each one that has, or until wake() was called.
    /// Returns at once when none runs. A Done may start further requests.
    /// Throws Interrupted once a signal asked to stop (tarvik/stop_request),
    /// after dropping the transfers under way (the client is then closed).
    void wait();
    /// wait(), returning also once `deadline` has passed.
    void wait_until(std::chrono::steady_clock::time_point deadline);
    /// As wait() and wait_until(), but of the transfers that ended together
    /// only the first one's Done runs; the next call first sends what the
    /// caller started meanwhile, then runs the next one's. A loop that starts
    /// a request as each one ends sends it without waiting for the others'
    /// Done (files renamed, lines printed). Once a Done fails, the others of
    /// its round run at once, and the first failure is thrown.
    void wait_for_next();
    void wait_for_next_until(std::chrono::steady_clock::time_point deadline);
    /// Transfers that ended whose Done has not run yet.
    bool answers_waiting() const { return !answered_.empty(); }
    /// Makes wait() return once the current round of transfers has moved
    /// on: for a request's callback that found more work to start (requests
    /// cannot be started from inside a callback).
    void wake() { woken_ = true; }
    /// The same from another thread (work the caller handed to one has
    /// ended): a wait under way returns, as does the next one.
    void wake_from_another_thread();
    /// One request on its own, waiting for its answer (any status).
    /// Throws TransportError when the exchange does not complete, or what a
    /// callback threw.
    Response send(const Request& request);

    /// At most `bytes_per_second` received, and as many sent, by all the
    /// transfers together from now on (each direction its own bucket);
    /// nullopt: no cap. Transfers over it pause until the bucket refills.
    /// `clock`, when given, is the buckets' time (tests move their own).
    void set_max_rate(std::optional<int64_t> bytes_per_second, RateBucket::Clock clock = {});

    /// Stops every transfer and releases handles and connections. Idempotent.
    void close();
    bool closed() const { return multi_ == nullptr; }
    long connections_opened() const { return connections_opened_; }

    // One transfer's handle and state, and the sockets libcurl has open for
    // this client (every one, so that the one a request is about to reuse
    // can be checked for bytes sent past the end of the previous answer;
    // and those that carried an answer). Named here for libcurl's
    // callbacks only.
    struct Slot;
    struct SocketBook {
        std::set<int> open;
        std::set<int> proven;
        // Each connected socket's local port, asked of the kernel once.
        std::map<int, int> local_ports;
        int port_of(int socket);
    };

private:
    /// Which Dones of the transfers that ended together one wait runs.
    enum class Handing { All, Next };
    using Answered = std::deque<std::pair<Done, std::pair<Response, std::exception_ptr>>>;
    void wait_for_transfers(std::optional<std::chrono::steady_clock::time_point> deadline, Handing handing);
    void send_started();
    void hand_over(Handing handing);
    void open_pool();
    void launch(Slot& slot, bool fresh_connection, bool traced = true);
    void relaunch(Slot& slot, bool traced);
    void cap_to_answered();
    size_t proven_open() const;
    bool idle_proven_connection() const;
    void move_starved_transfers();
    void let_idle_connections_go();
    bool reroute_ended(Slot& slot, int code);
    int resume_held_transfers(int poll_ms);
    /// Ends a transfer libcurl reports done: true when it went out again.
    bool end_transfer(Slot& slot, int code, Answered& results);

    int jobs_;
    Patience patience_;
    void* multi_ = nullptr;  // CURLM*
    std::vector<std::unique_ptr<Slot>> slots_;
    int running_ = 0;
    Answered answered_;  // ended, their Done still to run
    bool woken_ = false;
    std::atomic<bool> woken_elsewhere_{false};
    std::mutex multi_mutex_;  // the multi handle's end, against a wake from another thread
    long connections_opened_ = 0;
    // The most connections this client opens now: jobs_, or fewer once the
    // service showed it takes no more. A service may take fewer connections
    // than the client's jobs: a connect that fails or hangs
    // (Patience::connect), or a new connection closed or left unanswered,
    // while connections that answered before sit idle. Then the cap comes
    // down to the connections that answered, and the request goes on one of
    // them: at once when none of it went out, or, when the client may resend
    // it (a GET), once more (traced). Any other request is never sent twice:
    // one left unanswered makes the client let its idle connections go, so
    // that a service serving one connection per worker takes the waiting one.
    long connection_cap_ = 0;
    SocketBook sockets_;
    std::optional<RateBucket> receive_rate_;
    std::optional<RateBucket> send_rate_;
};

}  // namespace tarvik::http
