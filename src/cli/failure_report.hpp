#pragma once
// How a failure that leaves a command reaches the user: one line
// "Error: Kind: message" on the error stream, and at most one hint line
// when the next step is not obvious.

#include <string>

#include "tarvik/shared/errors.hpp"

namespace cli {

/// Next steps worth a line after the failure.
enum class Hint {
    RunAgainToResume,  // partial data was kept: the same command resumes
    RunAgainToFetchAfresh,  // bytes that failed their check were moved aside
    UploadStartsOver,       // a file changed during its upload: the next run hashes and sends it anew
    RunDoctor,         // the configuration or the API key is the problem
};

/// Remembers a hint for the failure that is about to leave the command;
/// called by the code that knows (a transfer that kept data, the frame that
/// read the configuration) just before the failure passes on.
void hint_on_failure(Hint hint);

/// Rethrows the exception in flight as one of the named kinds. Exceptions
/// of other libraries (JSON, file system, memory) get a message in our
/// words; their own texts never reach the user.
[[noreturn]] void rethrow_as_named();

/// Writes the failure's line (service and file-system text escaped, so it
/// stays one line) and its hint, if any, to the error stream.
void report_failure(const tarvik::Error& failure);

}  // namespace cli
