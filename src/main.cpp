/*
 * Runs the program and passes its result through end_by_signal_if_stopped.
 */
#include "cli/app.hpp"
#include "cli/stop_signals.hpp"

int main(int argc, char** argv) { return cli::end_by_signal_if_stopped(cli::run(argc, argv)); }
