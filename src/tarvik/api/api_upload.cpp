// upload_part: one numbered part of a file, streamed from the open file in
// pieces of at most 1 MiB while the request is being sent.
#include <algorithm>

#include <fmt/format.h>

#include "tarvik/api/api.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::api {
http::Request ZentrelApi::upload_part_request(const std::string& session_id, const std::string& file_id,
                                              int64_t part_number, http::BodyReader body_reader, int64_t size) {
    if (size < 0) throw InvalidValueError(fmt::format("invalid part size {}", size));
    RequestOptions options;
    options.headers.emplace_back("Content-Type", "application/octet-stream");
    // The body goes out with Content-Length: size, never chunked; the HTTP
    // client asks for no more than the bytes still due, and a source that
    // ends early fails the request instead of leaving the server waiting.
    options.body_size = size;
    options.body_reader = [reader = std::move(body_reader)](char* buffer, size_t capacity) {
        return reader(buffer, std::min(capacity, PIECE_SIZE));
    };
    options.use_timeout = false;
    const Endpoint path = Endpoint("/upload-sessions/")
                              .id(session_id)
                              .lit("/files/")
                              .id(file_id)
                              .lit("/parts/")
                              .lit(std::to_string(part_number));
    return _prepare_request("PUT", path, options);
}

Json ZentrelApi::upload_part(const std::string& session_id, const std::string& file_id, int64_t part_number,
                             FileHandle& stream, int64_t size) {
    const http::Request request = upload_part_request(
        session_id, file_id, part_number, [&stream](char* buffer, size_t capacity) { return stream.read(buffer, capacity); },
        size);
    return _unwrap(_send(request));
}

}  // namespace tarvik::api
