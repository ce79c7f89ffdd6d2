// tarvik-local-service: a development and test stand-in for the
// model-repository service. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <httplib.h>

#include "faults.hpp"
#include "legacy_import.hpp"
#include "listener.hpp"
#include "options.hpp"
#include "recovery.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "storage.hpp"
#include "store.hpp"

// Start-up order matters here: signals are blocked before any thread starts, stored content is
// checked before the database is opened, and recovery runs before the service takes requests. The
// objects that the service refers to are declared before it and so outlive it.
int main(int argc, char** argv) {
    int exit_code = 0;
    const auto options = svc::parse_options(argc, argv, exit_code);
    // The status is 0 after help and 2 after a usage error.
    if (!options) return exit_code;

    // Signals are taken by one waiting thread, which stops the server
    // cleanly; no other thread ever sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGUSR1 is in the set so that main can wake the waiting thread itself.
    sigaddset(&signals, SIGUSR1);
    // Threads inherit this mask, so it has to be set before the first one is created; sigwait also
    // needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        svc::Storage storage(options->data_dir);
        // The check judges by whether the database file exists and has content, so it must look
        // before Store opens that path.
        svc::check_content_is_accounted_for(storage);
        svc::Store store(storage.database_path());
        const bool say = !options->quiet;
        if (svc::import_legacy_state(storage, store) && say) {
            std::printf("imported state.json and sessions/ into %s (kept as *.imported)\n",
                        storage.database_path().c_str());
        }
        // This has to follow the import, because recovery deletes every blob file that has no row
        // in the store.
        const svc::RecoveryReport recovered = svc::recover(storage, store, svc::now_seconds());
        if (say && recovered.sessions_dropped + recovered.parts_dropped + recovered.blobs_dropped > 0) {
            std::printf("start-up clean-up: %lld stale upload sessions, %lld stray parts and %lld stray blobs removed\n",
                        static_cast<long long>(recovered.sessions_dropped),
                        static_cast<long long>(recovered.parts_dropped),
                        static_cast<long long>(recovered.blobs_dropped));
        }
        // Printed even with --quiet; the service still starts.
        if (recovered.blobs_missing > 0) {
            std::fprintf(stderr, "tarvik-local-service: warning: %lld stored files have lost their content\n",
                         static_cast<long long>(recovered.blobs_missing));
        }
        svc::Faults faults(options->faults);
        svc::Service service(storage, store, faults, options->user);
        for (const auto& name : options->create_models) {
            // An existing model gives false, so a restart with the same options prints nothing for
            // it.
            if (service.ensure_model(name) && say) std::printf("created model %s\n", name.c_str());
        }

        svc::Listener server(options->connections);
        svc::install_routes(server, service, options->api_key, !options->quiet);
        if (!server.bind(options->host, options->port)) {
            std::fprintf(stderr, "tarvik-local-service: cannot listen on %s:%d\n", options->host.c_str(), options->port);
            return 1;
        }

        // Ends the stopper's polling when listening returned before the server was ever seen
        // running.
        std::atomic<bool> finished{false};
        std::thread stopper([&] {
            int received = 0;
            // A SIGINT that arrived during start-up is still pending, because it is blocked, and
            // is taken here at once.
            sigwait(&signals, &received);
            // stop() before the server runs would be lost.
            while (!finished && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            server.stop();
        });
        if (!options->quiet) {
            std::printf("tarvik-local-service listening on http://%s:%d (data: %s)\n", options->host.c_str(),
                        options->port, storage.root().c_str());
            std::printf("development and test stand-in only; not a production server\n");
            // Output to a pipe is buffered, so without the flush a script waiting for this line
            // would not see it.
            std::fflush(stdout);
        }
        const bool ok = server.listen_after_bind();
        // Must be set before the signal is sent, or the woken thread could poll for ever for a
        // server that has already ended.
        finished = true;
        ::kill(::getpid(), SIGUSR1);  // releases the waiting thread if no signal came
        stopper.join();
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvik-local-service: %s\n", error.what());
        return 1;
    }
}
