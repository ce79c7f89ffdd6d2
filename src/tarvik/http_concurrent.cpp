/*
 * Runs several HTTP requests at once on one libcurl multi handle, driven by the thread that calls
 * wait(). start() puts a request on a free slot and adds it to the pool, wait() drives the pool
 * until at least one transfer ends and then runs the Done callbacks, and send() combines the two
 * for a single request. Sockets of successful transfers are noted and checked for leftover bytes
 * at the next start(); a hit taints the pool, which is replaced once no transfer is running.
 */
#include "tarvik/http_concurrent.hpp"

#include <curl/curl.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tarvik/errors.hpp"
#include "tarvik/http_exchange.hpp"

namespace tarvik::http {

// One reusable easy handle with what its current transfer needs. The exchange keeps a pointer to
// the request beside it, so the request must stay in place until the exchange is gone. Copying is
// deleted because two owners would clean up the same handle.
struct ConcurrentClient::Slot {
    CURL* easy = nullptr;
    bool busy = false;
    Request request;
    std::unique_ptr<detail::Exchange> exchange;
    Done done;

    Slot() {
        easy = curl_easy_init();
        if (easy == nullptr) throw TransportError("cannot create an HTTP handle");
    }
    ~Slot() { curl_easy_cleanup(easy); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

ConcurrentClient::ConcurrentClient(int max_transfers) : max_transfers_(max_transfers) {
    if (max_transfers < 1) throw InvalidValueError(fmt::format("invalid number of transfers {}", max_transfers));
    detail::global_init();
    open_pool();
}

ConcurrentClient::~ConcurrentClient() { close(); }

void ConcurrentClient::open_pool() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw TransportError("cannot create an HTTP transfer pool");
    // curl_multi_setopt is variadic and reads a long for these options, so the int is widened
    // first. With a limit of 4, the pool opens at most 4 connections, all of which may go to one
    // host.
    const long limit = max_transfers_;
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limit);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limit);
    // HTTP/1.1 only: one request per connection at a time.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    multi_ = multi;
}

// May be called again, as the destructor does after an explicit close. Transfers still running are
// dropped without their Done being called. Afterwards start() throws and wait() returns at once,
// since running_ is 0.
void ConcurrentClient::close() {
    if (multi_ == nullptr) return;
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (auto& slot : slots_) {
        if (slot->busy) curl_multi_remove_handle(multi, slot->easy);
    }
    slots_.clear();  // easy handles go before the pool that holds the connections
    curl_multi_cleanup(multi);
    multi_ = nullptr;
    running_ = 0;
    idle_sockets_.clear();
}

// The taint stays set while transfers are running, so a later start() that finds running_ at 0
// does the replacement.
void ConcurrentClient::check_idle_connections() {
    for (const int socket : idle_sockets_) {
        if (detail::has_leftover(socket)) pool_tainted_ = true;
    }
    idle_sockets_.clear();
    if (pool_tainted_ && running_ == 0) {
        // No transfer uses the pool: replace it, closing every connection.
        slots_.clear();
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
        multi_ = nullptr;
        open_pool();
        pool_tainted_ = false;
    }
}

void ConcurrentClient::start(Request request, Done done) {
    if (multi_ == nullptr) throw TransportError("the HTTP client is closed");
    if (running_ >= max_transfers_) throw InternalError("more concurrent transfers than allowed");
    // This may empty slots_, so it has to come before a slot is picked.
    check_idle_connections();
    Slot* slot = nullptr;
    for (auto& candidate : slots_) {
        if (!candidate->busy) {
            slot = candidate.get();
            break;
        }
    }
    if (slot == nullptr) {
        // Slots are held by pointer, so growing the vector does not move a request that a running
        // exchange points to.
        slots_.push_back(std::make_unique<Slot>());
        slot = slots_.back().get();
    }
    // A reset clears every per-request option; connections stay in the pool.
    curl_easy_reset(slot->easy);
    slot->request = std::move(request);
    slot->exchange = std::make_unique<detail::Exchange>(slot->easy, slot->request);
    // Other transfers still use the tainted pool, so this one opens its own connection and does
    // not leave it behind for reuse.
    if (pool_tainted_) {
        curl_easy_setopt(slot->easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(slot->easy, CURLOPT_FORBID_REUSE, 1L);
    }
    slot->done = std::move(done);
    const CURLMcode added = curl_multi_add_handle(static_cast<CURLM*>(multi_), slot->easy);
    if (added != CURLM_OK) {
        slot->exchange.reset();
        throw TransportError(fmt::format("cannot start a transfer: {}", curl_multi_strerror(added)));
    }
    slot->busy = true;
    ++running_;
}

void ConcurrentClient::wait() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    while (running_ > 0) {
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
                // The result is copied out here because the message does not survive
                // curl_multi_remove_handle.
                if (slot->busy && slot->easy == message->easy_handle) ended.emplace_back(slot.get(), message->data.result);
            }
        }
        if (!ended.empty()) {
            std::vector<std::pair<Done, std::pair<Response, std::exception_ptr>>> results;
            for (auto& [slot, code] : ended) {
                long opened = 0;
                if (curl_easy_getinfo(slot->easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) {
                    connections_opened_ += opened;
                }
                if (code == CURLE_OK) {
                    const int socket = detail::active_socket(slot->easy);
                    if (socket >= 0) idle_sockets_.push_back(socket);
                }
                curl_multi_remove_handle(multi, slot->easy);
                Response response;
                std::exception_ptr failure;
                try {
                    response = slot->exchange->finish(code);
                } catch (...) {
                    failure = std::current_exception();
                }
                // The slot is emptied and running_ lowered before any Done runs, so with a limit
                // of 2 and both transfers ended, a Done can start two more.
                results.push_back({std::move(slot->done), {std::move(response), failure}});
                slot->exchange.reset();
                slot->request = Request{};
                slot->done = nullptr;
                slot->busy = false;
                --running_;
            }
            // A Done that calls start() can replace the pool, so the local multi must not be used
            // after this loop.
            for (auto& [done, result] : results) {
                if (done) done(std::move(result.first), result.second);
            }
            return;
        }
        // Sleeps until a socket is active, for at most 100 ms, then performs again.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
}

// wait() also returns when only other requests have ended, hence the loop. A failure sets answer
// too, to an empty Response, so failed is tested first.
Response ConcurrentClient::send(const Request& request) {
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
