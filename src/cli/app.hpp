#pragma once
// The program's entry: parsing, dispatch, help screens, and the final check
// that what was printed arrived.

namespace cli {

/// Runs the root group on the process's arguments; returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace cli
