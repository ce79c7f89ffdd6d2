#pragma once
#include <string_view>

#include "tarvik/errors.hpp"

namespace cli {

/// Raised by commands that are registered but not built yet.
class NotAvailableError : public tarvik::Error {
public:
    explicit NotAvailableError(std::string_view command)
        : tarvik::Error(std::string("command '") + std::string(command) +
                        "' is not available yet in this build / 该命令尚未实现") {}
    const char* kind() const noexcept override { return "NotAvailableError"; }
};

}  // namespace cli
