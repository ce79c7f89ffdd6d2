#include "tarvik/transfer_jobs.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "tarvik/errors.hpp"

namespace tarvik::config {
namespace {

std::optional<int> whole_number_in_range(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(text);
    if (value < 1 || value > MAX_JOBS) return std::nullopt;
    return value;
}

// The value as the user wrote it, quoted, with anything unprintable shown
// as an escape so that it cannot disturb the terminal.
std::string shown_value(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int transfer_jobs(const std::optional<std::string>& variable, const ConfigMap& conf,
                  const std::filesystem::path& conf_path) {
    std::string value;
    std::string source;
    if (variable) {
        value = *variable;
        source = fmt::format("the environment variable {}", JOBS_VARIABLE);
    } else if (const auto found = conf.find(std::string(JOBS_KEY)); found != conf.end()) {
        value = found->second;
        source = fmt::format("'{}' in {}", JOBS_KEY, conf_path.string());
    } else {
        return DEFAULT_JOBS;
    }
    if (const auto jobs = whole_number_in_range(value)) return *jobs;
    throw InvalidValueError(fmt::format(
        "并发传输数无效 / invalid number of concurrent transfers: {} from {}; allowed: a whole number from 1 to {}",
        shown_value(value), source, MAX_JOBS));
}

int load_transfer_jobs(const std::filesystem::path& path) {
    const char* variable = std::getenv(std::string(JOBS_VARIABLE).c_str());
    // The file is read only when the variable does not decide.
    if (variable != nullptr) return transfer_jobs(std::string(variable), {}, path);
    return transfer_jobs(std::nullopt, load_server_conf(path), path);
}

}  // namespace tarvik::config
