/*
 * Feeds each fuzz input to _unwrap as a status 200 body.
 */
#include "fuzz_main.hpp"

TARVIK_FUZZ_TARGET(fuzz::read_envelope)
