#pragma once
// Checks of typed option and argument values, run by the parser before any
// command starts (a failure is a usage error).

#include <CLI/CLI.hpp>

namespace cli {

/// Decimal digits with an optional sign, within the range of int64_t.
extern const CLI::Validator decimal_integer;

/// A path that exists and can be read.
extern const CLI::Validator readable_path;

}  // namespace cli
