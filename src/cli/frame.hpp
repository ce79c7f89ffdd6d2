#pragma once
// The client factory and the command frame shared by every service command.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tarvik/api/api.hpp"
#include "tarvik/config/setting_values.hpp"

namespace console {
class Progress;
}

namespace cli {

using tarvik::api::ZentrelApi;

/// A progress display bound to a client for this scope: the client redraws
/// it while its requests run, and on every way out the binding ends before
/// the display does (declare it after the display).
class ProgressBinding {
public:
    ProgressBinding(ZentrelApi& api, console::Progress& progress);
    ~ProgressBinding();
    ProgressBinding(const ProgressBinding&) = delete;
    ProgressBinding& operator=(const ProgressBinding&) = delete;

private:
    ZentrelApi& api_;
};

/// Environment from `debug` (else prod), then the API key, then the client;
/// tracing is on exactly when --debug was given, even empty.
std::unique_ptr<ZentrelApi> api_from_debug(const std::optional<std::string>& debug);

/// api_from_debug for upload and download: from the same reading of the
/// configuration file the jobs (transfers at once), the retries, the
/// stall timeout and the rate cap are checked after the API key (a refused value fails
/// before any request) and set on the client.
/// `values`, when given, receives that reading for the command's other
/// settings.
std::unique_ptr<ZentrelApi> transfer_api_from_debug(const std::optional<std::string>& debug,
                                                    std::optional<tarvik::config::SettingValues>* values = nullptr);

/// Builds the client and runs `work` with it; the client closes on every way
/// out as it goes out of scope.
template <class Work>
void with_client(const std::optional<std::string>& debug, Work&& work) {
    const std::unique_ptr<ZentrelApi> api = api_from_debug(debug);
    std::forward<Work>(work)(*api);
}

/// with_client for the transfer commands: the client comes from
/// transfer_api_from_debug, set to the configured jobs. `work` may also take
/// the settings the client was built from.
template <class Work>
void with_transfer_client(const std::optional<std::string>& debug, Work&& work) {
    std::optional<tarvik::config::SettingValues> values;
    const std::unique_ptr<ZentrelApi> api = transfer_api_from_debug(debug, &values);
    if constexpr (std::is_invocable_v<Work, ZentrelApi&, const tarvik::config::SettingValues&>) {
        std::forward<Work>(work)(*api, *values);
    } else {
        std::forward<Work>(work)(*api);
    }
}

}  // namespace cli
