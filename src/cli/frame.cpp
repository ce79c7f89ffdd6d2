#include "cli/frame.hpp"

#include "cli/failure_report.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"
#include "tarvik/config.hpp"
#include "tarvik/settings.hpp"

namespace cli {

ProgressBinding::ProgressBinding(ZentrelApi& api, console::Progress& progress) : api_(api) {
    api_.set_tick([&progress] { progress.tick(); });
}

ProgressBinding::~ProgressBinding() { api_.set_tick(nullptr); }

std::unique_ptr<ZentrelApi> api_from_debug(const std::optional<std::string>& debug) {
    const std::optional<std::string> env =
        debug && !debug->empty() ? debug : std::optional<std::string>(std::string(tarvik::settings::DEFAULT_ENV));
    // The environment first: an unknown name is reported before any
    // configuration problem.
    std::string server = tarvik::settings::resolve_server(env);
    std::string key;
    try {
        key = tarvik::config::load_api_key();
    } catch (...) {
        hint_on_failure(Hint::RunDoctor);  // a missing or unusable configuration file
        throw;
    }
    auto api = std::make_unique<ZentrelApi>(std::move(server), std::move(key), std::nullopt, debug.has_value());
    api->set_trace_sink([](const std::string& line) { console::console().print_trace(line); });
    return api;
}

}  // namespace cli
