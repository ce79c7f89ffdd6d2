#include "tarvik/download/ranged_answer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tarvik/download/pieces.hpp"
#include "tarvik/shared/errors.hpp"

namespace tarvik::ranged_answer {
namespace {

namespace fs = std::filesystem;
using download_pieces::ContentRange;
using download_pieces::declared_length_of_whole;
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

// The partial file may be the whole file: no larger size is listed.
bool may_complete(const Asked& asked) { return !asked.size || asked.from >= *asked.size; }

bool fits(const ContentRange& range, const Asked& asked) {
    if (!range.first || *range.first != asked.from) return false;
    if (!asked.end) return true;
    return range.last == *asked.end - 1 && (!range.total || !asked.size || *range.total == *asked.size);
}

// A listed size and no declared length: only the bytes that arrive tell the
// whole file from the rest. Otherwise the first bytes show the whole file.
bool start_decides(std::optional<int64_t> size, std::optional<int64_t> declared) { return !size || declared; }

TransportError neither_whole_nor_rest(std::string_view request, long status, const std::string& sent, int64_t held,
                                      std::optional<int64_t> size, std::optional<int64_t> declared,
                                      const fs::path& partial) {
    std::string whole = size ? fmt::format("{} bytes", *size) : std::string();
    if (start_decides(size, declared)) {
        whole += fmt::format("{}bytes that start with the {} the partial file holds", size ? ", or " : "", held);
    }
    return TransportError(fmt::format(
        "{} answered {} with {} to a request for bytes {}-: neither the whole file ({}) nor the rest of it ({}){}",
        request, status, sent, held, whole,
        size ? fmt::format("{} bytes", *size - held) : std::string("no size is listed to tell it by"),
        kept_note(partial)));
}

TransportError not_from_offset(std::string_view request, const std::string& sent, const Asked& asked, int64_t end,
                               const fs::path& kept) {
    const int64_t from = asked.ranged ? asked.from : 0;
    return TransportError(fmt::format(
        "{} answered 206 without a Content-Range, with {}, to a request for {}: not the {} bytes from there to {}{}",
        request, sent, asked_text(asked), end - from, asked.end ? "the range's end" : "the listed size",
        kept_note(kept)));
}

// A 200 to a resume from `asked.from`: the whole file or the rest of it when
// its length says so, else what its body shows.
Verdict whole_or_rest(const http::Response& response, std::string_view request, const Asked& asked,
                      const fs::path& kept) {
    const std::optional<int64_t> declared = declared_length_of_whole(response);
    // Nothing is held: the whole file and the rest of it are one.
    if (asked.from == 0) return {Kind::Whole, declared, {}};
    if (asked.size && declared == asked.size) return {Kind::Whole, declared, {}};
    if (asked.size && declared == *asked.size - asked.from) return {Kind::Rest, asked.size, {}};
    // An empty answer adds nothing past the partial file.
    if (declared == 0 && may_complete(asked)) return {Kind::Complete, asked.from, {}};
    if (declared && *declared < asked.from) {
        throw neither_whole_nor_rest(request, 200, fmt::format("{} bytes", *declared), asked.from, asked.size, declared,
                                     kept);
    }
    return {Kind::Undecided, declared, UndecidedBody(200, declared, Candidates::WholeOrRest, asked, kept)};
}

// A 206 without Content-Range: the bytes from the offset asked, when its
// length ends where they must (the range's end, else the listed size).
Verdict from_offset(const http::Response& response, std::string_view request, const Asked& asked,
                    const fs::path& kept) {
    const int64_t from = asked.ranged ? asked.from : 0;
    const std::optional<int64_t> end = asked.end ? asked.end : asked.size;
    const std::optional<int64_t> length = declared_length_of_whole(response);
    if (!end) return {Kind::Range, length ? std::optional<int64_t>(from + *length) : std::nullopt, {}};
    if (length && from + *length == *end) return {Kind::Range, end, {}};
    if (!length && !asked.ranged) return {Kind::Range, end, {}};  // nothing on disk is at stake
    if (!length && asked.continues_partial && !asked.end) {
        return {Kind::Undecided, std::nullopt, UndecidedBody(206, std::nullopt, Candidates::Rest, asked, kept)};
    }
    throw not_from_offset(request, length ? fmt::format("{} bytes", *length) : std::string("no length"), asked, *end,
                          kept);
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
        if (nothing_past(range, asked) && may_complete(asked)) return {Kind::Complete, asked.from, {}};
        throw HttpStatusError(416, fmt::format("{}{}", http::status_failure(response).what(), kept_note(kept)));
    }
    if (response.status < 200 || response.status > 299) throw http::status_failure(response);
    if (response.status == 206) {
        if (nothing_past(range, asked)) {
            if (may_complete(asked)) return {Kind::Complete, asked.from, {}};
            throw refuse(
                fmt::format("206 with no byte past the partial file's {} of the {} listed", asked.from, *asked.size));
        }
        if (http::find_header(response.headers, "Content-Range") == nullptr) {
            return from_offset(response, request, asked, kept);
        }
        const Asked as_read = asked.ranged ? asked : Asked{0, std::nullopt, false, true, asked.size};
        if (!range || !fits(*range, as_read)) throw refuse("another range");
        return {Kind::Range, asked.end ? asked.end : range->total, {}};
    }
    if (!asked.ranged) return {Kind::Whole, declared_length_of_whole(response), {}};
    if (response.status == 200) {
        if (!asked.continues_partial) throw refuse("the whole file");
        return whole_or_rest(response, request, asked, kept);
    }
    // A ranged request answered 202, 203, 204...: neither the whole file nor
    // the range, so nothing of it may be appended.
    throw refuse(fmt::format("status {}", response.status));
}

UndecidedBody::UndecidedBody(long status, std::optional<int64_t> declared, Candidates candidates, const Asked& asked,
                             std::filesystem::path partial)
    : status_(status),
      declared_(declared),
      candidates_(candidates),
      held_(asked.from),
      size_(asked.size),
      partial_(std::move(partial)) {}

// Without a declared length, the bytes that arrive tell the whole file
// (the listed size) from the rest (the listed size less the partial file's).
bool UndecidedBody::may_be_whole_by_length() const {
    return candidates_ == Candidates::WholeOrRest && size_ && !declared_ && received_ <= *size_;
}

bool UndecidedBody::may_be_rest() const { return size_ && !declared_ && received_ <= *size_ - held_; }

// A body that starts with the partial file's bytes is the whole file, unless
// a listed size says how long that is and the body did not say its length.
bool UndecidedBody::may_be_whole_by_start() const {
    return candidates_ == Candidates::WholeOrRest && start_decides(size_, declared_) && start_ != Start::Differs;
}

bool UndecidedBody::add(const char* data, size_t size) {
    if (may_be_whole_by_start()) compare(data, size);
    received_ += static_cast<int64_t>(size);
    return may_be_whole_by_length() || may_be_rest() || may_be_whole_by_start();
}

// The bytes at the body's offset `received_` against the partial file's,
// read a piece at a time, while the body is still within what it holds.
void UndecidedBody::compare(const char* data, size_t size) {
    if (start_ == Start::Differs || received_ >= held_) return;
    if (!partial_file_.is_open()) {
        partial_file_ = FileHandle(partial_, FileHandle::Mode::Read);
        piece_ = std::make_unique_for_overwrite<char[]>(PIECE_SIZE);
    }
    int64_t at = received_;
    auto left = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), held_ - received_));
    while (left > 0) {
        const size_t got = partial_file_.read_at(piece_.get(), std::min(left, PIECE_SIZE), at);
        if (got == 0 || std::memcmp(piece_.get(), data, got) != 0) {
            start_ = Start::Differs;
            return;
        }
        data += got;
        left -= got;
        at += static_cast<int64_t>(got);
    }
    start_ = Start::Same;
}

Reading UndecidedBody::finish() {
    ended_ = true;
    if (size_ && !declared_ && received_ == *size_ - held_) return Reading::Rest;
    if (candidates_ == Candidates::Rest) return Reading::Neither;
    if (size_ && !declared_ && received_ == *size_) return Reading::Whole;
    if (!size_ && received_ == 0) return Reading::Complete;
    if (may_be_whole_by_start() && start_ == Start::Same && received_ >= held_) return Reading::Whole;
    return Reading::Neither;
}

TransportError UndecidedBody::refusal(std::string_view request) const {
    std::string sent = declared_ ? fmt::format("{} bytes", *declared_)
                                 : fmt::format("{}{} bytes", ended_ ? "" : "at least ", received_);
    if (start_ == Start::Differs) sent += " that start unlike the partial file";
    if (candidates_ == Candidates::Rest) {
        Asked asked;
        asked.from = held_;
        asked.ranged = true;
        return not_from_offset(request, sent, asked, *size_, partial_);
    }
    return neither_whole_nor_rest(request, status_, sent, held_, size_, declared_, partial_);
}

}  // namespace tarvik::ranged_answer
