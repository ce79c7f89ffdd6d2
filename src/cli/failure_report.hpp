#pragma once
// How a failure that leaves a command reaches the user: one line
// "Error: Kind: message" on the error stream, and at most one hint line
// when the next step is not obvious. The hint travels on the failure
// (tarvik::Error::hint).

#include <string>

#include "tarvik/shared/errors.hpp"

namespace cli {

using tarvik::Hint;

/// Rethrows the exception in flight as one of the named kinds (as
/// rethrow_as_named) with `hint`, unless it carries one already; for the
/// code that knows the next step (a transfer that kept data, the frame that
/// read the configuration) as the failure passes on.
[[noreturn]] void rethrow_with_hint(Hint hint);

/// The same with the resume hint, for a command that kept data a rerun
/// picks up, offered only when a rerun can get past the failure (the
/// network failed, the service was busy, a signal stopped it): a refusal,
/// a wrong setting, an integrity or a local failure would meet the rerun
/// again.
[[noreturn]] void rethrow_with_resume_hint();

/// Rethrows the exception in flight as one of the named kinds. Exceptions
/// of other libraries (JSON, file system, memory) get a message in our
/// words; their own texts never reach the user.
[[noreturn]] void rethrow_as_named();

/// Writes the failure's line (service and file-system text escaped, so it
/// stays one line) and its hint, if any, to the error stream: the one it
/// carries, else the doctor for a refused API key (HTTP 401 or 403).
void report_failure(const tarvik::Error& failure);

}  // namespace cli
