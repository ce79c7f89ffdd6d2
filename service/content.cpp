// File content: streamed from its blob in pieces, never read whole.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "routes.hpp"

namespace svc {
namespace {

constexpr size_t PIECE = 262144;

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

std::optional<uint64_t> parse_number(const std::string& text) {
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoull(text);
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Anything else (several
// ranges, another unit) is answered with the whole file, as HTTP allows.
RangeKind parse_range(const std::string& header, uint64_t size, ByteRange& range) {
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0 || header.find(',') != std::string::npos) return RangeKind::None;
    const std::string bounds = header.substr(prefix.size());
    const auto dash = bounds.find('-');
    if (dash == std::string::npos) return RangeKind::None;
    const std::string first = bounds.substr(0, dash);
    const std::string last = bounds.substr(dash + 1);
    if (first.empty()) {
        const auto suffix = parse_number(last);
        if (!suffix) return RangeKind::None;
        if (*suffix == 0 || size == 0) return RangeKind::Unsatisfiable;
        range.length = std::min(*suffix, size);
        range.start = size - range.length;
        return RangeKind::Satisfiable;
    }
    const auto start = parse_number(first);
    if (!start) return RangeKind::None;
    std::optional<uint64_t> end;
    if (!last.empty()) {
        end = parse_number(last);
        if (!end || *end < *start) return RangeKind::None;
    }
    if (*start >= size) return RangeKind::Unsatisfiable;
    range.start = *start;
    range.length = std::min(end ? *end : size - 1, size - 1) - *start + 1;
    return RangeKind::Satisfiable;
}

struct Stream {
    tarvik::FileHandle file;
    std::vector<char> buffer = std::vector<char>(PIECE);
};

}  // namespace

void serve_content(Service& service, const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib would cut a content provider to the request's ranges by
    // itself; ranges are answered here instead (416 past the end, the
    // ignore-range switch), so its parsed copy is dropped. The request object
    // is the server's own non-const local, so this is well defined.
    const_cast<httplib::Request&>(req).ranges.clear();

    const std::string model = req.matches[1];
    const std::string path = req.get_param_value("path");
    std::optional<std::string> version;
    if (req.has_param("modelVersion")) version = req.get_param_value("modelVersion");
    ContentSource source = service.content(model, version, path);

    ByteRange range{0, source.size};
    int status = 200;
    // A strong validator: the content hash names this version of the file.
    const std::string tag = "\"" + source.hash + "\"";
    res.set_header("ETag", tag);
    // A range of another version than the client's would splice two
    // versions: If-Range naming another one gets the whole file.
    const bool same_version = !req.has_header("If-Range") || req.get_header_value("If-Range") == tag;
    if (req.has_header("Range") && same_version && !service.faults().ignore_range()) {
        switch (parse_range(req.get_header_value("Range"), source.size, range)) {
            case RangeKind::None:
                range = ByteRange{0, source.size};
                break;
            case RangeKind::Unsatisfiable:
                res.set_header("Content-Range", "bytes */" + std::to_string(source.size));
                refuse(res, "请求的范围超出文件大小 / range not satisfiable", 416);
                return;
            case RangeKind::Satisfiable:
                status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.start + range.length - 1) + "/" +
                                                    std::to_string(source.size));
                break;
        }
    }
    res.status = status;
    res.set_header("Accept-Ranges", "bytes");
    if (range.length == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    const std::optional<uint64_t> cut = service.faults().take_content_cut();
    const bool alter = service.faults().take_content_alteration();
    auto stream = std::make_shared<Stream>(Stream{std::move(source.file)});
    const uint64_t start = range.start;
    res.set_content_provider(
        range.length, "application/octet-stream",
        [stream, start, cut, alter](size_t offset, size_t length, httplib::DataSink& sink) {
            size_t want = std::min(length, stream->buffer.size());
            if (cut) {
                if (offset >= *cut) return false;  // closes the connection mid-body
                want = std::min<uint64_t>(want, *cut - offset);
            }
            stream->file.seek(static_cast<int64_t>(start + offset));
            const size_t got = stream->file.read(stream->buffer.data(), want);
            if (got == 0) return false;  // the blob is shorter than announced
            if (alter && offset == 0) stream->buffer[0] = static_cast<char>(stream->buffer[0] ^ 0x20);
            return sink.write(stream->buffer.data(), got);
        });
}

}  // namespace svc
