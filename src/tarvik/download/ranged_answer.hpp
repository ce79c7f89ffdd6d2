#pragma once
// The one rule for reading the answer to a file's content request, whether
// it asks for the whole file, the rest of a partial file or one segment. An
// answer becomes part of the file only as what it provably is:
// - 206 is exactly the range asked; one without Content-Range holds the
//   bytes from the offset asked, when its length ends where the range (or
//   the listed size) does;
// - 200 to a resume is the whole file when its length is the listed size
//   or its first bytes are those the partial file holds, and the rest of
//   the file when its length is the listed size less the partial file's;
//   without a declared length, a listed size leaves it to the bytes that
//   arrive (their count, not their start: the rest of a file of repeating
//   bytes starts like the partial file too). One whose headers do not tell
//   which waits apart until its length or first bytes do (UndecidedBody);
// - 416 or "bytes */N" at the partial file's end completes the partial file
//   only when no larger size is listed.
// Anything else to a ranged request is refused before a byte of it reaches
// the partial file. (A 200 to a request that named a version by If-Range is
// read alike: the whole new version has the listed size.)

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/http/message.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/shared/file_handle.hpp"

namespace tarvik::ranged_answer {

/// What a content request asked for.
struct Asked {
    int64_t from = 0;             // first byte asked for
    std::optional<int64_t> end;   // one past the last; absent: to the file's end
    bool ranged = false;          // a Range header went out
    /// The bytes go on from the file's partial file, so the answer may also
    /// complete the file (416 at its end) or restart it (the whole file).
    bool continues_partial = true;
    std::optional<int64_t> size;  // the file's listed size
};

enum class Kind {
    Whole,      // the body is the whole file, from byte 0: it replaces the partial file
    Range,      // the body is the bytes asked for, from `from` on
    Rest,       // the body is the rest of the file from `from` on, whatever range was asked
    Undecided,  // the body may be the whole file or the rest: it waits apart (UndecidedBody)
    Complete,   // nothing past `from` exists: the partial file is the file
};

/// What an undecided body may still turn out to be.
enum class Candidates {
    WholeOrRest,  // a 200: the whole file (by its length or its first bytes) or the rest (by its length)
    Rest,         // a 206 without Content-Range or length: the rest, by its length
};

/// What an undecided body turned out to be once it ended.
enum class Reading { Whole, Rest, Complete, Neither };

/// The body of an answer whose headers do not show what it is, taken in
/// order as it arrives. Its first bytes are compared with the partial
/// file's, a piece at a time; the partial file itself is never written.
class UndecidedBody {
public:
    UndecidedBody(long status, std::optional<int64_t> declared, Candidates candidates, const Asked& asked,
                  std::filesystem::path partial);

    /// The body's next bytes. false once no reading is left that could take
    /// the body (then refuse it: refusal()). Fails (FileSystemError) when
    /// the partial file cannot be read to compare them.
    bool add(const char* data, size_t size);
    /// Bytes taken in so far.
    int64_t received() const { return received_; }
    /// What the whole body is: call once it has ended.
    Reading finish();
    /// The failure that refuses it, saying what the service sent.
    TransportError refusal(std::string_view request) const;

private:
    enum class Start { Unread, Same, Differs };  // its first bytes against the partial file's
    bool may_be_whole_by_length() const;
    bool may_be_rest() const;
    bool may_be_whole_by_start() const;
    void compare(const char* data, size_t size);

    long status_;
    std::optional<int64_t> declared_;  // the length the answer declared
    Candidates candidates_;
    int64_t held_;                 // bytes the partial file holds
    std::optional<int64_t> size_;  // the listed size
    std::filesystem::path partial_;
    int64_t received_ = 0;
    bool ended_ = false;
    Start start_ = Start::Unread;
    FileHandle partial_file_;  // opened for the first comparison
    std::unique_ptr<char[]> piece_;
};

struct Verdict {
    Kind kind = Kind::Whole;
    /// Where in the file the body is to end, when the answer says so; for an
    /// undecided body, its declared length.
    std::optional<int64_t> ends_at;
    std::optional<UndecidedBody> undecided;  // with Kind::Undecided
};

/// Judges `response` to `request` (http::named of it), a request for
/// `asked` whose bytes go to `kept` (the partial file, or a segment's own
/// file). Throws HttpStatusError for a status outside 200..299 (416 too,
/// unless it completes the file) and TransportError for an answer that does
/// not fit what was asked; their messages say that `kept` is kept, when it
/// exists.
Verdict judge(const http::Response& response, std::string_view request, const Asked& asked,
              const std::filesystem::path& kept);

/// "; '{file}' is kept (delete it to start the file over)" when the file
/// exists, else nothing: a message never names a file that is not there.
std::string kept_note(const std::filesystem::path& file);

}  // namespace tarvik::ranged_answer
