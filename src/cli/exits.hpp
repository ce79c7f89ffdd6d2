#pragma once
// Ways out of a command that are not failures of the library, in the same
// family (tarvik::Error), so that they leave a command as every failure
// does; cli/exit_status.cpp gives each its status.

#include <string>

#include "tarvik/shared/errors.hpp"

namespace cli {

/// The command has said why it ends (the doctor's FAIL, an upload into a
/// missing model): nothing more is printed, and the process ends with `code`.
class ExitRequest : public tarvik::Error {
public:
    explicit ExitRequest(int code) : Error("the command ended after its own message"), code_(code) {}
    const char* kind() const noexcept override { return "ExitRequest"; }
    int code() const noexcept { return code_; }

private:
    int code_;
};

/// A usage error found while the command runs ("没有匹配的文件"): reported
/// like the parser's invalid-value errors, with the same status.
class UsageError : public tarvik::Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "UsageError"; }
};

}  // namespace cli
