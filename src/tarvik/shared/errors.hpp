#pragma once
// The named failure kinds: the one channel by which a failure leaves a
// command. Below the command layer they are caught only to add context and
// pass them on (ARCHITECTURE.md names the few places that do more); the
// command layer reports kind(), what() and hint() and picks the exit status.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvik {

/// The next step worth a line after a failure's report, when it is not
/// obvious; the command layer words it.
enum class Hint {
    RunAgainToResume,       // partial data was kept: the same command resumes
    RunAgainToFetchAfresh,  // bytes that failed their check were moved aside
    UploadStartsOver,       // a file changed during its upload: the next run hashes and sends it anew
    RunDoctor,              // the configuration or the API key is the problem
    SmallerParts,           // the service refused a part as too large; its detail: the part size used, in bytes
};

/// Base of every failure raised on purpose.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    Error(const std::string& message, Hint hint) : std::runtime_error(message), hint_(hint) {}
    Error(const std::string& message, Hint hint, std::string hint_detail)
        : std::runtime_error(message), hint_(hint), hint_detail_(std::move(hint_detail)) {}
    /// Short name of the failure kind, shown before the message.
    virtual const char* kind() const noexcept = 0;

    /// The next step the report names after the message, if any.
    std::optional<Hint> hint() const noexcept { return hint_; }
    /// What the hint's words need beyond its kind (Hint::SmallerParts: the
    /// part size used); empty for the others.
    const std::string& hint_detail() const noexcept { return hint_detail_; }
    /// Gives the failure `hint` unless it has one already: the code nearest
    /// to the failure knows the next step best, and its catch runs first.
    void offer_hint(Hint hint, std::string detail = {}) noexcept {
        if (hint_) return;
        hint_ = hint;
        hint_detail_ = std::move(detail);
    }

private:
    std::optional<Hint> hint_;
    std::string hint_detail_;
};

#define TARVIK_ERROR_KIND(Name)                                              \
    class Name : public Error {                                              \
    public:                                                                  \
        using Error::Error;                                                  \
        const char* kind() const noexcept override { return #Name; }         \
    }

/// A value that is not acceptable (unknown environment, missing API key...).
TARVIK_ERROR_KIND(InvalidValueError);
/// Nothing exists at a path that must exist.
TARVIK_ERROR_KIND(FileNotFoundError);
/// The file system refused an operation (read, write, rename, create).
TARVIK_ERROR_KIND(FileSystemError);
/// Bytes that are not valid UTF-8 where text is required.
TARVIK_ERROR_KIND(DecodingError);
/// A malformed service answer: a body that is not JSON, or JSON that is not
/// of the form the command needs (wrong type, unusable value). Every command
/// reports a malformed answer as this one kind.
TARVIK_ERROR_KIND(JsonDecodeError);
/// The service refused: a 2xx answer whose envelope code is not 0.
TARVIK_ERROR_KIND(ZentrelApiError);
/// Downloaded bytes that are not the ones the service's listing names (their
/// MD5 differs from the listed hash).
TARVIK_ERROR_KIND(IntegrityError);
/// Standard output or the error stream could not be written (disk full,
/// closed pipe): what the command printed did not arrive.
TARVIK_ERROR_KIND(OutputError);
/// A failure none of the other kinds describes (a fault of the program
/// itself, or the system out of memory).
TARVIK_ERROR_KIND(InternalError);

/// A malformed answer that lacks a member the command needs; reported as
/// the one malformed-answer kind.
class MissingMemberError : public JsonDecodeError {
public:
    using JsonDecodeError::JsonDecodeError;
};

#undef TARVIK_ERROR_KIND

/// The request did not complete: connection, name, TLS, time-out, cut body.
class TransportError : public Error {
public:
    /// How far the request got, for a caller that may try it again.
    enum class Stage {
        Unknown,  // not the network's doing (a refused URL or certificate, a local source that failed)
        NotSent,  // no byte of it went out: refused, name not found, connect time-out, TLS handshake cut
        Sent,     // it went out and no complete answer came: reset, closed, stalled, a body cut short
    };
    explicit TransportError(const std::string& message, Stage stage = Stage::Unknown, std::string cause = {})
        : Error(message), stage_(stage), cause_(std::move(cause)) {}
    const char* kind() const noexcept override { return "TransportError"; }
    Stage stage() const noexcept { return stage_; }
    /// What went wrong in a few words ("connection reset by peer"), for a
    /// line that announces another attempt; empty for Unknown.
    const std::string& cause() const noexcept { return cause_; }

private:
    Stage stage_;
    std::string cause_;
};

/// An answer whose status lies outside 200..299 (redirects included).
class HttpStatusError : public Error {
public:
    HttpStatusError(long status, const std::string& message, std::string retry_after = {})
        : Error(message), status_(status), retry_after_(std::move(retry_after)) {}
    const char* kind() const noexcept override { return "HttpStatusError"; }
    long status() const noexcept { return status_; }
    /// The answer's Retry-After header as sent; empty when it had none.
    const std::string& retry_after() const noexcept { return retry_after_; }

private:
    long status_;
    std::string retry_after_;
};

/// The user stopped the command (Ctrl-C, SIGINT) or the system asked it to
/// end (SIGTERM): what was written so far is kept for a rerun.
class Interrupted : public Error {
public:
    Interrupted(int signal, const std::string& message) : Error(message), signal_(signal) {}
    const char* kind() const noexcept override { return "Interrupted"; }
    int signal() const noexcept { return signal_; }

private:
    int signal_;
};

}  // namespace tarvik
