// tarvik-local-service: a development and test stand-in for the
// model-repository service. Runs until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "faults.hpp"
#include "legacy_import.hpp"
#include "listener.hpp"
#include "options.hpp"
#include "recovery.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "storage.hpp"
#include "store.hpp"

namespace {

// glibc gives each thread its own allocator arena, up to 8 a core: across
// the worker threads the service's memory would grow with the machine's
// cores instead of with what it holds. Four arenas cost small requests from
// many clients under a tenth of their speed; two would cost a quarter.
constexpr int ALLOCATOR_ARENAS = 4;

// Signals are taken by one waiting thread, which stops the server cleanly;
// no other thread ever sees them.
sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// Brings the data directory to a state the store fully accounts for: an
// older catalogue imported, then what a crash left behind removed.
void recover_state(svc::Storage& storage, svc::Store& store, bool say) {
    if (svc::import_legacy_state(storage, store) && say) {
        std::printf("imported state.json and sessions/ into %s (kept as *.imported)\n",
                    storage.database_path().c_str());
    }
    const svc::RecoveryReport recovered = svc::recover(storage, store, svc::now_seconds());
    if (say && recovered.sessions_dropped + recovered.parts_dropped + recovered.blobs_dropped > 0) {
        std::printf("start-up clean-up: %lld stale upload sessions, %lld stray parts and %lld stray blobs removed\n",
                    static_cast<long long>(recovered.sessions_dropped),
                    static_cast<long long>(recovered.parts_dropped),
                    static_cast<long long>(recovered.blobs_dropped));
    }
    if (recovered.blobs_missing > 0) {
        std::fprintf(stderr, "tarvik-local-service: warning: %lld stored files have lost their content\n",
                     static_cast<long long>(recovered.blobs_missing));
    }
}

// How long answers already being written may go on after a stop before
// their connections are cut too: a small answer goes out, a stream of a
// large file does not hold the stop up.
constexpr auto ANSWER_GRACE = std::chrono::seconds(2);
// How often the connections are looked at again while the server winds
// down: one accepted just before the listening socket closed is ended too.
constexpr auto WIND_DOWN_ROUND = std::chrono::milliseconds(20);

// After a stop: ends every open connection, idle ones and requests still
// arriving at once, answers being written after ANSWER_GRACE, until the
// server has ended (`finished`, signalled through `ended`).
void end_connections_until_finished(svc::Listener& server, std::mutex& mutex, std::condition_variable& ended,
                                    const bool& finished) {
    const auto cut_at = std::chrono::steady_clock::now() + ANSWER_GRACE;
    std::unique_lock lock(mutex);
    while (!finished) {
        lock.unlock();
        const bool cut = std::chrono::steady_clock::now() >= cut_at;
        server.end_connections(cut ? svc::Ending::Everything : svc::Ending::Reading);
        lock.lock();
        ended.wait_for(lock, WIND_DOWN_ROUND, [&] { return finished; });
    }
}

// Serves on the bound listener until one of `signals` arrives; true when
// the server ended cleanly.
bool serve_until_stopped(svc::Listener& server, sigset_t signals) {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    const auto is_finished = [&] {
        std::lock_guard lock(mutex);
        return finished;
    };
    std::thread stopper([&] {
        int received = 0;
        sigwait(&signals, &received);
        // stop() before the server runs would be lost.
        while (!is_finished() && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
        end_connections_until_finished(server, mutex, ended, finished);
    });
    const bool ok = server.listen_after_bind();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    ended.notify_all();
    ::kill(::getpid(), SIGUSR1);  // releases the waiting thread if no signal came
    stopper.join();
    return ok;
}

int run(const svc::Options& options, sigset_t signals) {
    const bool say = !options.quiet;
    svc::Storage storage(options.data_dir);
    svc::check_content_is_accounted_for(storage);
    svc::Store store(storage.database_path());
    recover_state(storage, store, say);
    svc::Faults faults(options.faults);
    svc::Service service(storage, store, faults, options.user);
    for (const auto& name : options.create_models) {
        if (service.ensure_model(name) && say) std::printf("created model %s\n", name.c_str());
    }

    svc::Listener server(options.connections);
    svc::install_routes(server, service, options.api_key, say);
    if (!server.bind(options.host, options.port)) {
        std::fprintf(stderr, "tarvik-local-service: cannot listen on %s:%d\n", options.host.c_str(), options.port);
        return 1;
    }
    if (say) {
        std::printf("tarvik-local-service listening on http://%s:%d (data: %s)\n", options.host.c_str(), options.port,
                    storage.root().c_str());
        std::printf("development and test stand-in only; not a production server\n");
        std::fflush(stdout);
    }
    return serve_until_stopped(server, signals) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
    ::mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
#endif
    int exit_code = 0;
    const auto options = svc::parse_options(argc, argv, exit_code);
    if (!options) return exit_code;
    const sigset_t signals = block_stop_signals();
    try {
        return run(*options, signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvik-local-service: %s\n", error.what());
        return 1;
    }
}
