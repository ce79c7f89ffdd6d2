#pragma once
// One handler per command; parameters in the order of the command's table,
// `debug` last. Handlers return normally, throw, or throw ExitRequest.

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

using OptText = std::optional<std::string>;

void doctor(const OptText& debug);
void config_check(const OptText& debug);
void config_show(const OptText& debug);
void list_models(const OptText& search, const OptText& debug);
void detail_model(const std::string& model_name, const OptText& version, const OptText& debug);
/// The smallest part size `models upload` accepts (`--chunk-size`, `-c`).
inline constexpr int64_t LEAST_CHUNK_SIZE = 1048576;

void upload_model(const std::string& model_name, const std::string& local_path, const OptText& remote_path,
                  int64_t chunk_size, const OptText& debug);
void download_model(const std::string& model_name, const OptText& remote_path, const std::string& output,
                    const OptText& version, const OptText& debug);
void delete_path(const std::string& model_name, const std::string& path, const OptText& debug);
void delete_model(const std::string& model_name, const OptText& debug);

}  // namespace cli
