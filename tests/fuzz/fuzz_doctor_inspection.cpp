/*
 * Feeds each fuzz input, first written to a file, to the server.conf inspection.
 */
#include "fuzz_main.hpp"

TARVIK_FUZZ_TARGET(fuzz::inspect_server_conf)
