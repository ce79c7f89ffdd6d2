#pragma once
// The one rule for reading the answer to a file's content request, whether
// it asks for the whole file, the rest of a partial file or one segment:
// 200 is the whole file, 206 exactly the range asked, 416 at the partial
// file's end means the file is complete. Anything else to a ranged request
// is refused before a byte reaches the disk.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tarvik/http/message.hpp"

namespace tarvik::ranged_answer {

/// What a content request asked for.
struct Asked {
    int64_t from = 0;             // first byte asked for
    std::optional<int64_t> end;   // one past the last; absent: to the file's end
    bool ranged = false;          // a Range header went out
    /// The bytes go on from the file's partial file, so the answer may also
    /// complete the file (416 at its end) or restart it (the whole file).
    bool continues_partial = true;
    std::optional<int64_t> size;  // the file's listed size, checked against a bounded range's total
};

enum class Kind {
    Whole,     // the body is the whole file, from byte 0
    Range,     // the body is the bytes asked for, from `from` on
    Complete,  // nothing past `from` exists: the partial file is the file
};

struct Verdict {
    Kind kind = Kind::Whole;
    /// Where in the file the body is to end, when the answer says so.
    std::optional<int64_t> ends_at;
};

/// Judges `response` to `request` (http::named of it), a request for
/// `asked`. Throws HttpStatusError for a status outside 200..299 and
/// TransportError for an answer that does not fit what was asked; their
/// messages say that `kept` (the file the bytes go to) is kept, when it
/// exists.
Verdict judge(const http::Response& response, std::string_view request, const Asked& asked,
              const std::filesystem::path& kept);

/// "; '{file}' is kept (delete it to start the file over)" when the file
/// exists, else nothing: a message never names a file that is not there.
std::string kept_note(const std::filesystem::path& file);

}  // namespace tarvik::ranged_answer
