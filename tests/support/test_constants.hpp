#pragma once
// What the tests share with the binary under test and with each other: where
// the API lives, the loopback ports of the environments and the API key a
// test's server.conf holds. The ports come from tests/CMakeLists.txt, which
// also builds tarvik_loopback with them.

#include <string>
#include <string_view>

#include "tarvik/api/api.hpp"

namespace testing_support {

/// The base path of every API request, as the client writes it.
inline const std::string API_BASE{tarvik::api::API_BASE_PATH};

/// A path (or a pattern of paths) under the API base: api_path("/models").
inline std::string api_path(std::string_view rest) { return API_BASE + std::string(rest); }

/// The library's local environment: always 127.0.0.1 on this port, so the
/// tests serving it take its port lock.
inline constexpr int LOCAL_PORT = TARVIK_TEST_LOCAL_PORT;
/// The dev, beta and prod environments of the binary under test
/// (tarvik_loopback): all three are on 127.0.0.1 too.
inline constexpr int DEV_PORT = TARVIK_TEST_DEV_PORT;
inline constexpr int BETA_PORT = TARVIK_TEST_BETA_PORT;
inline constexpr int PROD_PORT = TARVIK_TEST_PROD_PORT;

/// "http://127.0.0.1:<port>", the base URL of an environment on loopback.
inline std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
/// The base URL of the local environment.
inline const std::string LOCAL_URL = loopback_url(LOCAL_PORT);

/// The API key of a test run, and the server.conf that holds only it.
inline constexpr const char* TEST_API_KEY = "test-key-123456";
inline const std::string TEST_SERVER_CONF = std::string("apikey=") + TEST_API_KEY + "\n";

}  // namespace testing_support
