#pragma once
// The client factory and the command frame shared by every service command.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarvik/api.hpp"

namespace cli {

using tarvik::api::ZentrelApi;

/// Environment from `debug` (else prod), then the API key, then the client;
/// tracing is on exactly when --debug was given, even empty.
std::unique_ptr<ZentrelApi> api_from_debug(const std::optional<std::string>& debug);

/// Builds the client, runs `work` with it and closes it on every way out.
template <class Work>
void with_client(const std::optional<std::string>& debug, Work&& work) {
    std::unique_ptr<ZentrelApi> api = api_from_debug(debug);
    struct Closer {
        ZentrelApi& api;
        ~Closer() { api.close(); }
    } closer{*api};
    std::forward<Work>(work)(*api);
}

}  // namespace cli
