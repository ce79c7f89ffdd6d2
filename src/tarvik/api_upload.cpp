// upload_part: one numbered part of a file, streamed from the open file in
// pieces of at most 1 MiB while the request is being sent.
#include <algorithm>

#include "tarvik/api.hpp"
#include "tarvik/file_handle.hpp"

namespace tarvik::api {

inline constexpr size_t PIECE_SIZE = 1048576;

Json ZentrelApi::upload_part(const std::string& session_id, const std::string& file_id, int64_t part_number,
                             FileHandle& stream, int64_t size) {
    RequestOptions options;
    options.headers.emplace_back("Content-Type", "application/octet-stream");
    options.body_size = size;
    options.body_reader = [&stream](char* buffer, size_t capacity) {
        return stream.read(buffer, std::min(capacity, PIECE_SIZE));
    };
    options.use_timeout = false;
    const Endpoint path = Endpoint("/upload-sessions/")
                              .id(session_id)
                              .lit("/files/")
                              .id(file_id)
                              .lit("/parts/")
                              .lit(std::to_string(part_number));
    return _unwrap(_request("PUT", path, options));
}

}  // namespace tarvik::api
