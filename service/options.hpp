#pragma once
// Command-line options of tarvik-local-service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "listener.hpp"

namespace svc {

struct FaultOptions {
    /// Cut the connection after this many bytes of the first content body.
    std::optional<uint64_t> cut_content_after;
    /// Refuse the first upload of this part number (any file).
    std::optional<int64_t> fail_part;
    /// Answer every content request with the whole file, ignoring Range.
    bool ignore_range = false;
    /// Serve the first content answer with its first byte altered (the
    /// same length, other bytes), as a damaged store would.
    bool alter_content = false;
    /// List files without their contentHash, as a service that keeps none
    /// would: downloads then have nothing to check.
    bool list_without_hash = false;
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 8585;
    std::filesystem::path data_dir;
    std::string api_key;
    std::vector<std::string> create_models;
    std::string user = "local";
    bool quiet = false;
    ConnectionLimits connections;
    FaultOptions faults;
};

/// Parses the command line. Returns nullopt after printing help or a usage
/// error; `exit_code` then holds the status to end with.
std::optional<Options> parse_options(int argc, char** argv, int& exit_code);

}  // namespace svc
