// Prints what a person would see after running tarvik in a terminal of a
// given width: scrollback and final screen, as text. For looking at layouts
// by eye (reviews, bug reports); the tests assert on the same capture.
//
// Usage: tarvik_screen_capture COLUMNS [tarvik arguments...]
// HOME, the working directory and the environment are the caller's.
#include <cstdlib>
#include <iostream>

#include "support/pty_terminal.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " COLUMNS [tarvik arguments...]\n";
        return 2;
    }
    const int columns = std::atoi(argv[1]);
    std::vector<std::string> args(argv + 2, argv + argc);
    testing_support::RunOptions options;
    if (const char* home = std::getenv("HOME")) options.home = home;
    for (const char* name : {"NO_COLOR", "TERM"}) {
        if (const char* value = std::getenv(name)) options.env[name] = value;
    }
    const auto run = testing_support::run_in_pty(args, options, columns);
    const std::string rule(static_cast<size_t>(columns), '-');
    std::cout << rule << "\n";
    for (const auto& line : run.lines) std::cout << line << "\n";
    std::cout << rule << "\n(exit status " << run.status << ")\n";
    return 0;
}
