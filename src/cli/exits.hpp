#pragma once
// Ways out of a command that are not failures of the library.

#include <stdexcept>
#include <string>

namespace cli {

/// End the process with `code` after the command's own message; nothing more
/// is printed (the doctor's FAIL, an upload into a missing model).
struct ExitRequest {
    int code;
};

/// A usage error found while the command runs ("没有匹配的文件"): reported
/// like the parser's invalid-value errors, status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace cli
