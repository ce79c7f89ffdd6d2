// upload_part: one numbered part of a file, streamed from its source in
// pieces of at most 1 MiB while the request is being sent, as one transfer
// of the command's loop; another attempt starts the part anew from its
// first byte.
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "tarvik/api/api.hpp"
#include "tarvik/api/unwrap.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"
#include "tarvik/transfer/attempts.hpp"
#include "tarvik/transfer/transfer_loop.hpp"

namespace tarvik::api {
namespace {

// A part replaces itself by its number, so a retry may send it again, from
// its first byte; the client never does on its own (its body is read once
// per start).
constexpr http::Resend PART_RESEND = http::Resend::ByRetry;

Endpoint part_endpoint(const PartUpload& part) {
    return Endpoint("/upload-sessions/")
        .id(part.session_id)
        .lit("/files/")
        .id(part.file_id)
        .lit("/parts/")
        .lit(std::to_string(part.part_number));
}

// One part's attempts on the loop: each sends the part's request anew, and
// the part's answer is unwrapped before it counts as delivered.
struct PartRun : std::enable_shared_from_this<PartRun> {
    PartRun(TransferLoop& on, std::function<http::Request()> request, int retries, PartEvents told)
        : loop(on), make_request(std::move(request)), attempts(retries, PART_RESEND, told.retrying), events(std::move(told)) {}

    void start() {
        loop.start(make_request(), [self = shared_from_this()](http::Response&& response, std::exception_ptr failure) {
            self->ended(std::move(response), failure);
        });
    }

    void ended(http::Response&& response, std::exception_ptr failure) {
        Json data;
        if (!failure) {
            try {
                data = _unwrap(response);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure && loop.retry(attempts, failure, [self = shared_from_this()] { self->start(); })) return;
        if (failure) loop.fail(failure);
        events.ended(std::move(data), failure);
    }

    TransferLoop& loop;
    std::function<http::Request()> make_request;
    retry::Attempts attempts;
    PartEvents events;
};

// What a part's attempts announce names the part: two parts of one file
// retried at once read apart.
PartEvents naming_the_part(PartEvents events, const PartUpload& part) {
    events.retrying = retry::naming(part_label(part.part_number, part.part_count), std::move(events.retrying));
    return events;
}

std::string purpose_of(const PartUpload& part) {
    const std::string label = part_label(part.part_number, part.part_count);
    if (!part.remote_path.empty()) return fmt::format("{} of '{}'", label, part.remote_path);
    return fmt::format("{} of upload file '{}'", label, part.file_id);
}

}  // namespace

std::string part_label(int64_t part_number, int64_t part_count) {
    if (part_count <= 0) return fmt::format("part {}", part_number);
    return fmt::format("part {} of {}", part_number, part_count);
}

void ZentrelApi::upload_part(TransferLoop& loop, PartUpload part, PartEvents events) {
    if (part.size < 0) throw InvalidValueError(fmt::format("invalid part size {}", part.size));
    events = naming_the_part(std::move(events), part);
    const Endpoint path = part_endpoint(part);
    auto request = [this, path, part = std::move(part)] {
        RequestOptions options;
        options.headers.emplace_back("Content-Type", "application/octet-stream");
        // The body goes out with Content-Length: size, never chunked; the
        // HTTP client asks for no more than the bytes still due, and a
        // source that ends early fails the request instead of leaving the
        // server waiting.
        options.body_size = part.size;
        options.body_reader = [reader = part.body()](char* buffer, size_t capacity) {
            return reader(buffer, std::min(capacity, PIECE_SIZE));
        };
        options.use_timeout = false;
        options.resend = PART_RESEND;
        options.purpose = purpose_of(part);
        return _prepare_request("PUT", path, options);
    };
    std::make_shared<PartRun>(loop, std::move(request), retries_, std::move(events))->start();
}

Json ZentrelApi::upload_part(const std::string& session_id, const std::string& file_id, int64_t part_number,
                             FileHandle& stream, int64_t size) {
    PartUpload part{session_id, file_id, part_number, size, {}, {}, 0};
    // Every attempt reads from where the stream stood when the part began.
    part.body = [&stream, from = stream.position()] {
        stream.seek(from);
        return [&stream](char* buffer, size_t capacity) { return stream.read(buffer, capacity); };
    };
    const std::string shown = http::named("PUT", _url(part_endpoint(part).encoded()));
    Json data;
    TransferLoop loop(*client_);
    bool started = false;
    loop.run([&] {
        if (std::exchange(started, true)) return false;
        upload_part(loop, std::move(part), {_announce_to_sink(shown), [&data](Json&& answer, std::exception_ptr) {
                                                data = std::move(answer);
                                            }});
        return true;
    });
    return data;
}

}  // namespace tarvik::api
