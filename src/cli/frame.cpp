#include "cli/frame.hpp"

#include <cctype>

#include "cli/failure_report.hpp"
#include "cli/run_record.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"
#include "console/text_safety.hpp"
#include "tarvik/config/setting_values.hpp"
#include "tarvik/config/settings.hpp"

namespace cli {

ProgressBinding::ProgressBinding(ZentrelApi& api, console::Progress& progress) : api_(api) {
    api_.set_tick([&progress] { progress.tick(); });
}

ProgressBinding::~ProgressBinding() { api_.set_tick(nullptr); }

namespace {

// The environment first: an unknown name is reported before any
// configuration problem. Then the configuration file, read once, the key
// and the CA bundle; a transfer then checks its jobs, retries, stall
// timeout and rate cap, still before any request.
std::unique_ptr<ZentrelApi> client_from_debug(const std::optional<std::string>& debug, bool transfer,
                                              std::optional<tarvik::config::SettingValues>* kept_values) {
    const std::optional<std::string> env =
        debug && !debug->empty() ? debug : std::optional<std::string>(std::string(tarvik::settings::DEFAULT_ENV));
    std::string server = tarvik::settings::resolve_server(env);
    std::optional<tarvik::config::SettingValues> values;
    std::string key;
    std::optional<std::filesystem::path> ca_bundle;
    try {
        values = tarvik::config::SettingValues::load();
        key = values->api_key();
        ca_bundle = values->ca_bundle();
    } catch (...) {
        rethrow_with_hint(Hint::RunDoctor);  // a missing or unusable configuration file
    }
    const int jobs = transfer ? values->transfer_jobs() : 1;
    const int retries = transfer ? values->transfer_retries() : 0;
    const std::optional<std::chrono::seconds> stall_timeout = transfer ? values->stall_timeout() : std::nullopt;
    const std::optional<int64_t> max_rate = transfer ? values->max_rate() : std::nullopt;
    if (transfer) console::console().set_status_interval(values->progress_interval());
    // The record opens last of all the checks, still before any request.
    std::string environment = *env;
    for (char& c : environment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    run_record::open(*values, environment);
    auto api = std::make_unique<ZentrelApi>(std::move(server), std::move(key), std::nullopt, debug.has_value());
    if (ca_bundle) api->set_ca_bundle(ca_bundle->string());
    api->set_trace_sink([](const std::string& line) { console::console().print_trace(line); });
    if (transfer) api->set_jobs(jobs);
    api->set_retries(retries);
    api->set_stall_timeout(stall_timeout);
    api->client().set_max_rate(max_rate);
    api->set_retry_sink([](const std::string& subject, const tarvik::retry::Notice& notice) {
        // Names from the service or the user: one line, whatever they hold.
        console::console().print_text(console::escape_controls(subject + ": " + notice.text));
        run_record::retry(subject, notice);
    });
    if (kept_values != nullptr) *kept_values = std::move(values);
    return api;
}

}  // namespace

std::unique_ptr<ZentrelApi> api_from_debug(const std::optional<std::string>& debug) {
    return client_from_debug(debug, false, nullptr);
}

std::unique_ptr<ZentrelApi> transfer_api_from_debug(const std::optional<std::string>& debug,
                                                    std::optional<tarvik::config::SettingValues>* values) {
    return client_from_debug(debug, true, values);
}

}  // namespace cli
