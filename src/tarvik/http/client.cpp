#include "tarvik/http/client.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tarvik/http/curl_options.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/http/exchange.hpp"
#include "tarvik/shared/stop_request.hpp"

namespace tarvik::http {

namespace {

// One transfer gets a large receive buffer; each of several gets a smaller
// one, which keeps N of them small beside the 1 MiB pieces a download
// collects.
constexpr long SOLE_RECEIVE_BUFFER = static_cast<long>(PIECE_SIZE);
constexpr long SHARED_RECEIVE_BUFFER = 256L * 1024;



int local_port_of(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

}  // namespace

// A socket's local port never changes once it is connected; one still
// connecting has none yet and is asked again next time.
int Client::SocketBook::port_of(int socket) {
    if (const auto known = local_ports.find(socket); known != local_ports.end()) return known->second;
    const int port = local_port_of(socket);
    if (port > 0) local_ports.emplace(socket, port);
    return port;
}

// A request the client may send again on its own goes out again at most
// once (on a new connection, when the one it went out on held stray bytes,
// or was a new one the service left unanswered or closed unanswered): a
// second such failure is the service's, and is reported.
constexpr int MOST_RESENDS = 1;
// A request whose new connection could not connect, while other connections
// work, moves to one of them at once; should those moves keep failing, it
// fails after this many instead of moving without end.
constexpr int MOST_CONNECT_REROUTES = 8;

struct Client::Slot {
    /// Where the slot's request stands in its current launch.
    enum class State {
        Free,        // no request
        Connecting,  // started; no connection has taken it yet
        Sent,        // a connection took it: libcurl was about to send it
        // Stopped before anything was sent: the connection chosen for it
        // held bytes that came after the end of the previous answer. It goes
        // out again on a new connection.
        StrayBytesFound,
        // Stopped: a reused connection died before any answer and libcurl
        // was about to send it a second time, which the request does not
        // allow (client_may_resend).
        SecondSendingRefused,
    };

    CURL* easy = nullptr;
    State state = State::Free;
    SocketBook* sockets = nullptr;
    // The connection it went out on, and whether that one had answered
    // before; when it began to connect a new one, if it did.
    int socket = -1;
    bool on_proven = false;
    std::optional<std::chrono::steady_clock::time_point> connecting_since;
    std::chrono::steady_clock::time_point sent_at;
    // Counted over all the launches of one request.
    int resends = 0;           // sendings again on the client's own (MOST_RESENDS)
    int connect_reroutes = 0;  // moves after a failed connect (MOST_CONNECT_REROUTES)
    // In this launch, the idle connections were let go so that the service
    // would take this request's own.
    bool idle_let_go = false;
    Request request;
    std::unique_ptr<detail::Exchange> exchange;
    Done done;

    Slot() = default;                            // its handle comes with each launch
    ~Slot() { curl_easy_cleanup(easy); }          // none yet is fine
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool busy() const { return state != State::Free; }
    // Some of it may have reached the service in this launch.
    bool went_out() const { return state == State::Sent || state == State::SecondSendingRefused; }
    bool may_resend() const { return client_may_resend(request) && resends < MOST_RESENDS; }

    // Called once the connection is ready, just before the request goes
    // out. Bytes already waiting on it came after the end of the previous
    // answer on that connection; read now, they would pass for this answer.
    static int before_request(void* user, char*, char*, int, int local_port) {
        auto* slot = static_cast<Slot*>(user);
        // Over TLS the socket's waiting bytes are TLS records (a session
        // ticket sent after the handshake), never an answer's leftovers.
        const bool plain_http = slot->request.url.compare(0, 7, "http://") == 0;
        for (const int socket : slot->sockets->open) {
            if (slot->sockets->port_of(socket) != local_port) continue;
            slot->socket = socket;
            slot->on_proven = slot->sockets->proven.count(socket) != 0;
            if (plain_http && detail::has_leftover_bytes(socket)) {
                slot->state = State::StrayBytesFound;
                return CURL_PREREQFUNC_ABORT;
            }
        }
        slot->connecting_since.reset();
        slot->sent_at = std::chrono::steady_clock::now();
        if (slot->state == State::Sent) {
            // libcurl sends it again on its own: the service may have
            // applied a request it never answered, and sending that twice
            // could apply it twice.
            if (!client_may_resend(slot->request)) {
                slot->state = State::SecondSendingRefused;
                return CURL_PREREQFUNC_ABORT;
            }
            if (slot->request.on_send) slot->request.on_send();
        }
        slot->state = State::Sent;
        return CURL_PREREQFUNC_OK;
    }
};

// libcurl's socket callbacks: the client knows every socket it has open,
// and when a request began to connect a new one.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* slot = static_cast<Client::Slot*>(user);
    const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    slot->sockets->open.insert(socket);
    if (!slot->connecting_since) slot->connecting_since = std::chrono::steady_clock::now();
    return socket;
}

int close_socket(void* user, curl_socket_t socket) {
    auto* book = static_cast<Client::SocketBook*>(user);
    book->open.erase(socket);
    book->proven.erase(socket);
    book->local_ports.erase(socket);
    return ::close(socket);
}

Client::Client(int jobs, Patience patience) : jobs_(jobs), patience_(patience), connection_cap_(jobs) {
    if (jobs < 1) throw InvalidValueError(fmt::format("invalid number of transfers {}", jobs));
    detail::global_init();
    open_pool();
}

Client::~Client() { close(); }

void Client::open_pool() {
    // Released by the pool only once every option took.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> pool(curl_multi_init(), &curl_multi_cleanup);
    if (pool == nullptr) throw TransportError("cannot create an HTTP transfer pool");
    CURLM* multi = pool.get();
    const long limit = jobs_;
    TARVIK_MULTI_SETOPT(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limit);
    TARVIK_MULTI_SETOPT(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    TARVIK_MULTI_SETOPT(multi, CURLMOPT_MAXCONNECTS, limit);
    // HTTP/1.1 only: one request per connection at a time.
    TARVIK_MULTI_SETOPT(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    multi_ = pool.release();
}

void Client::close() {
    if (multi_ == nullptr) return;
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (auto& slot : slots_) {
        if (slot->busy()) curl_multi_remove_handle(multi, slot->easy);
    }
    slots_.clear();  // easy handles go before the pool that holds the connections
    {
        std::lock_guard<std::mutex> lock(multi_mutex_);
        curl_multi_cleanup(multi);
        multi_ = nullptr;
    }
    running_ = 0;
}

void Client::wake_from_another_thread() {
    woken_elsewhere_ = true;
    std::lock_guard<std::mutex> lock(multi_mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Client::start(Request request, Done done) {
    if (multi_ == nullptr) throw TransportError("the HTTP client is closed");
    if (running_ >= jobs_) throw InternalError("more concurrent transfers than allowed");
    Slot* slot = nullptr;
    for (auto& candidate : slots_) {
        if (!candidate->busy()) {
            slot = candidate.get();
            break;
        }
    }
    if (slot == nullptr) {
        slots_.push_back(std::make_unique<Slot>());
        slot = slots_.back().get();
    }
    slot->request = std::move(request);
    slot->done = std::move(done);
    slot->resends = 0;
    slot->connect_reroutes = 0;
    launch(*slot, false);
}

void Client::launch(Slot& slot, bool fresh_connection, bool traced) {
    // A new handle for every launch: nothing a failed transfer left on the
    // old one (libcurl refuses some options on a handle whose lookup failed,
    // even after a reset) reaches this one. Connections stay in the pool.
    CURL* fresh = curl_easy_init();
    if (fresh == nullptr) throw TransportError("cannot create an HTTP handle");
    curl_easy_cleanup(slot.easy);
    slot.easy = fresh;
    slot.exchange = std::make_unique<detail::Exchange>(slot.easy, slot.request, patience_.keep_alive);
    slot.exchange->receive_rate = receive_rate_ ? &*receive_rate_ : nullptr;
    slot.exchange->send_rate = send_rate_ ? &*send_rate_ : nullptr;
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_BUFFERSIZE, jobs_ == 1 ? SOLE_RECEIVE_BUFFER : SHARED_RECEIVE_BUFFER);
    slot.sockets = &sockets_;
    slot.socket = -1;
    slot.on_proven = false;
    slot.connecting_since.reset();
    slot.idle_let_go = false;
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_OPENSOCKETDATA, &slot);
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_CLOSESOCKETDATA, &sockets_);
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_PREREQFUNCTION, &Slot::before_request);
    TARVIK_EASY_SETOPT(slot.easy, CURLOPT_PREREQDATA, &slot);
    if (fresh_connection) TARVIK_EASY_SETOPT(slot.easy, CURLOPT_FRESH_CONNECT, 1L);
    const CURLMcode added = curl_multi_add_handle(static_cast<CURLM*>(multi_), slot.easy);
    if (added != CURLM_OK) {
        slot.exchange.reset();
        throw TransportError(fmt::format("cannot start a transfer: {}", curl_multi_strerror(added)));
    }
    slot.state = Slot::State::Connecting;
    ++running_;
    if (traced && slot.request.on_send) slot.request.on_send();
}

void Client::relaunch(Slot& slot, bool traced) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), slot.easy);
    --running_;
    slot.state = Slot::State::Free;
    launch(slot, false, traced);
}

// No more connections than those that have answered (at least one).
void Client::cap_to_answered() {
    const long connections = std::max(1L, static_cast<long>(proven_open()));
    if (connections >= connection_cap_) return;
    connection_cap_ = connections;
    CURLM* multi = static_cast<CURLM*>(multi_);
    TARVIK_MULTI_SETOPT(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    TARVIK_MULTI_SETOPT(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
}

void Client::let_idle_connections_go() {
    std::set<int> in_use;
    for (const auto& slot : slots_) {
        if (slot->went_out()) in_use.insert(slot->socket);
    }
    cap_to_answered();
    // libcurl finds them closed when it next looks at them, and lets them go.
    for (const int socket : sockets_.proven) {
        if (sockets_.open.count(socket) != 0 && in_use.count(socket) == 0) ::shutdown(socket, SHUT_RDWR);
    }
}

size_t Client::proven_open() const {
    size_t count = 0;
    for (const int socket : sockets_.proven) count += sockets_.open.count(socket);
    return count;
}

bool Client::idle_proven_connection() const {
    size_t in_use = 0;
    for (const auto& slot : slots_) {
        if (slot->went_out() && slot->on_proven) ++in_use;
    }
    return proven_open() > in_use;
}

// Requests that wait for a connection the service does not take (a connect
// that hangs, or a request the client may resend that stays unanswered on a
// new connection) while a connection that answered before sits idle move
// over to it.
void Client::move_starved_transfers() {
    if (jobs_ == 1 || sockets_.proven.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& slot : slots_) {
        if (!slot->busy()) continue;
        const bool connect_hangs = !slot->went_out() && slot->connecting_since &&
                                   now - *slot->connecting_since > patience_.connect;
        const bool unanswered = slot->went_out() && !slot->on_proven && slot->exchange->response.status == 0 &&
                                now - slot->sent_at > patience_.connect;
        const bool resend_unanswered = unanswered && slot->may_resend();
        const bool other_unanswered = unanswered && !client_may_resend(slot->request) && !slot->idle_let_go;
        if (!connect_hangs && !resend_unanswered && !other_unanswered) continue;
        if (!idle_proven_connection()) return;
        if (other_unanswered) {
            // It may have been applied once its connection is taken: it is
            // never sent again. The idle connections are let go instead, so
            // that a service which serves one connection per worker takes it.
            slot->idle_let_go = true;
            let_idle_connections_go();
            continue;
        }
        cap_to_answered();
        if (resend_unanswered) ++slot->resends;
        relaunch(*slot, resend_unanswered);
    }
}

void Client::set_max_rate(std::optional<int64_t> bytes_per_second, RateBucket::Clock clock) {
    receive_rate_.reset();
    send_rate_.reset();
    if (bytes_per_second) {
        receive_rate_.emplace(*bytes_per_second, clock);
        send_rate_.emplace(*bytes_per_second, clock);
    }
    for (auto& slot : slots_) {
        if (!slot->exchange) continue;
        slot->exchange->receive_rate = receive_rate_ ? &*receive_rate_ : nullptr;
        slot->exchange->send_rate = send_rate_ ? &*send_rate_ : nullptr;
    }
}

// Transfers a cap held back go on together once its bucket has refilled,
// each for one callback at least, so that all of them share it. Returns how long the poll may wait: no
// longer than until the next bucket refills, not at all when some went on.
int Client::resume_held_transfers(int poll_ms) {
    using Held = detail::Exchange::Held;
    const auto ready = [&poll_ms](std::optional<RateBucket>& bucket) {
        if (!bucket) return false;
        const auto wait = bucket->until_refilled();
        if (wait.count() == 0) return true;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        poll_ms = static_cast<int>(std::min<long long>(poll_ms, ms));
        return false;
    };
    const bool receive = ready(receive_rate_);
    const bool send = ready(send_rate_);
    bool resumed = false;
    for (auto& slot : slots_) {
        if (!slot->busy() || !slot->exchange) continue;
        detail::Exchange& exchange = *slot->exchange;
        const bool go = (exchange.held == Held::Receiving && receive) || (exchange.held == Held::Sending && send);
        if (!go) continue;
        exchange.held = Held::Resumed;  // before libcurl hands over what it kept
        curl_easy_pause(slot->easy, CURLPAUSE_CONT);
        resumed = true;
    }
    return resumed ? 0 : poll_ms;
}

void Client::wait() { wait_for_transfers(std::nullopt, Handing::All); }

void Client::wait_until(std::chrono::steady_clock::time_point deadline) { wait_for_transfers(deadline, Handing::All); }

void Client::wait_for_next() { wait_for_transfers(std::nullopt, Handing::Next); }

void Client::wait_for_next_until(std::chrono::steady_clock::time_point deadline) {
    wait_for_transfers(deadline, Handing::Next);
}

// Requests started since the last Done go out before the next Done runs:
// over a long round trip they are on their way while it works. A failure
// here is the next round's to report.
void Client::send_started() {
    if (stop::requested() != 0 || running_ == 0) return;
    int still_running = 0;
    curl_multi_perform(static_cast<CURLM*>(multi_), &still_running);
}

// Every Done runs, even when one of them fails: the rest of its round then
// runs at once.
void Client::hand_over(Handing handing) {
    std::exception_ptr first_failure;
    do {
        auto [done, result] = std::move(answered_.front());
        answered_.pop_front();
        try {
            if (done) done(std::move(result.first), result.second);
        } catch (...) {
            if (!first_failure) first_failure = std::current_exception();
        }
    } while (!answered_.empty() && (handing == Handing::All || first_failure));
    if (first_failure) std::rethrow_exception(first_failure);
}

void Client::wait_for_transfers(std::optional<std::chrono::steady_clock::time_point> deadline, Handing handing) {
    CURLM* multi = static_cast<CURLM*>(multi_);
    if (!answered_.empty()) {
        send_started();
        hand_over(handing);
        return;
    }
    while (running_ > 0) {
        // A stop asked for by a signal leaves here, every round (the signal
        // wakes the poll below, which returns within 100 ms anyway). The
        // transfers under way end first, while what their callbacks use
        // (files, progress rows) is still there.
        if (stop::requested() != 0) {
            close();
            stop::throw_if_requested();
        }
        int still_running = 0;
        const CURLMcode performed = curl_multi_perform(multi, &still_running);
        if (performed != CURLM_OK) {
            throw TransportError(fmt::format("the transfers failed: {}", curl_multi_strerror(performed)));
        }
        // Ended transfers are collected first, then their Done run: a Done
        // may start requests, and the message queue belongs to libcurl.
        std::vector<std::pair<Slot*, CURLcode>> ended;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (auto& slot : slots_) {
                if (slot->busy() && slot->easy == message->easy_handle) ended.emplace_back(slot.get(), message->data.result);
            }
        }
        if (!ended.empty()) {
            for (auto& [slot, code] : ended) end_transfer(*slot, code, answered_);
            if (answered_.empty()) continue;
            woken_ = false;
            hand_over(handing);
            return;
        }
        if (std::exchange(woken_, false) || woken_elsewhere_.exchange(false)) return;
        move_starved_transfers();
        int poll_ms = 100;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            poll_ms = static_cast<int>(std::min<long long>(poll_ms, left.count()));
        }
        poll_ms = resume_held_transfers(poll_ms);
        if (poll_ms > 0) curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    }
}

bool Client::end_transfer(Slot& slot, int code_value, Answered& results) {
    const auto code = static_cast<CURLcode>(code_value);
    CURLM* multi = static_cast<CURLM*>(multi_);
    long opened = 0;
    if (curl_easy_getinfo(slot.easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections_opened_ += opened;
    // A connection that gave an answer is one the service takes.
    if (slot.exchange->response.status != 0 && sockets_.open.count(slot.socket) != 0) sockets_.proven.insert(slot.socket);
    if (reroute_ended(slot, code_value)) return true;
    curl_multi_remove_handle(multi, slot.easy);
    --running_;
    Response response;
    std::exception_ptr failure;
    if (slot.state == Slot::State::SecondSendingRefused) {
        failure = std::make_exception_ptr(TransportError(
            fmt::format("{} failed: the connection closed before an answer came; it is not sent twice",
                        named(slot.request)),
            TransportError::Stage::Sent, "the connection closed before an answer came"));
    } else if (slot.state == Slot::State::StrayBytesFound || slot.exchange->met_stray_bytes(code)) {
        if (slot.resends < MOST_RESENDS) {
            // Nothing of this request's answer was taken; it goes out
            // again, once, on a new connection.
            ++slot.resends;
            slot.state = Slot::State::Free;
            launch(slot, true);
            return true;
        }
        failure = std::make_exception_ptr(TransportError(fmt::format(
            "{} failed: a new connection, too, held bytes that are no answer to it", named(slot.request))));
    } else {
        try {
            response = slot.exchange->finish(code, slot.went_out());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    results.push_back({std::move(slot.done), {std::move(response), failure}});
    slot.exchange.reset();
    slot.request = Request{};
    slot.done = nullptr;
    slot.state = Slot::State::Free;
    return false;
}

// A request whose new connection the service refused, or closed without a
// word, while other connections work: see connection_cap_.
bool Client::reroute_ended(Slot& slot, int code_value) {
    const auto code = static_cast<CURLcode>(code_value);
    if (jobs_ == 1 || slot.state == Slot::State::StrayBytesFound || slot.state == Slot::State::SecondSendingRefused ||
        proven_open() == 0) {
        return false;
    }
    const bool not_connected = !slot.went_out() && slot.connecting_since &&
                               (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT);
    const bool closed_unanswered =
        slot.went_out() && !slot.on_proven && slot.exchange->response.status == 0 &&
        (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR);
    if (!not_connected && !closed_unanswered) return false;
    cap_to_answered();
    if (not_connected && slot.connect_reroutes < MOST_CONNECT_REROUTES) {
        ++slot.connect_reroutes;
        relaunch(slot, false);
        return true;
    }
    if (closed_unanswered && slot.may_resend()) {
        ++slot.resends;
        relaunch(slot, true);
        return true;
    }
    return false;
}

Response Client::send(const Request& request) {
    std::optional<Response> answer;
    std::exception_ptr failed;
    start(request, [&](Response&& response, std::exception_ptr failure) {
        answer = std::move(response);
        failed = failure;
    });
    while (!answer && !failed) wait();
    if (failed) std::rethrow_exception(failed);
    return std::move(*answer);
}

}  // namespace tarvik::http
