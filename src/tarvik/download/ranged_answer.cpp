#include "tarvik/download/ranged_answer.hpp"

#include <fmt/format.h>

#include "tarvik/download/pieces.hpp"
#include "tarvik/shared/errors.hpp"

namespace tarvik::ranged_answer {
namespace {

using download_pieces::ContentRange;
using download_pieces::parse_content_range;

std::string asked_text(const Asked& asked) {
    if (!asked.ranged) return "the whole file";
    return asked.end ? fmt::format("bytes {}-{}", asked.from, *asked.end - 1) : fmt::format("bytes {}-", asked.from);
}

// The bytes past `from` do not exist: "bytes */N" with N the partial
// file's length.
bool nothing_past(const std::optional<ContentRange>& range, const Asked& asked) {
    return asked.ranged && asked.continues_partial && range && !range->first && range->total == asked.from;
}

bool fits(const ContentRange& range, const Asked& asked) {
    if (!range.first || *range.first != asked.from) return false;
    if (!asked.end) return true;
    return range.last == *asked.end - 1 && (!range.total || !asked.size || *range.total == *asked.size);
}

}  // namespace

std::string kept_note(const std::filesystem::path& file) {
    std::error_code error;
    if (file.empty() || !std::filesystem::exists(std::filesystem::symlink_status(file, error))) return "";
    return fmt::format("; '{}' is kept (delete it to start the file over)", file.string());
}

Verdict judge(const http::Response& response, std::string_view request, const Asked& asked,
              const std::filesystem::path& kept) {
    const auto refuse = [&](std::string_view what) {
        const std::string* range = http::find_header(response.headers, "Content-Range");
        return TransportError(fmt::format("{} answered {} to a request for {} (Content-Range '{}'){}", request,
                                          what, asked_text(asked), range ? *range : std::string("(none)"),
                                          kept_note(kept)));
    };
    const std::optional<ContentRange> range = parse_content_range(response);
    if (response.status == 416 && asked.ranged) {
        if (nothing_past(range, asked)) return {Kind::Complete, asked.from};
        throw HttpStatusError(416, fmt::format("{}{}", http::status_failure(response).what(), kept_note(kept)));
    }
    if (response.status < 200 || response.status > 299) throw http::status_failure(response);
    if (response.status == 206) {
        if (nothing_past(range, asked)) return {Kind::Complete, asked.from};
        const Asked as_read = asked.ranged ? asked : Asked{0, std::nullopt, false, true, asked.size};
        if (!range || !fits(*range, as_read)) throw refuse("another range");
        return {Kind::Range, asked.end ? asked.end : range->total};
    }
    if (response.status == 200 || !asked.ranged) {
        if (asked.ranged && !asked.continues_partial) throw refuse("the whole file");
        return {Kind::Whole, download_pieces::declared_length_of_whole(response)};
    }
    // A ranged request answered 202, 203, 204...: neither the whole file nor
    // the range, so nothing of it may be appended.
    throw refuse(fmt::format("status {}", response.status));
}

}  // namespace tarvik::ranged_answer
