/*
 * Fuzzes model path normalisation and the choice of a download's target.
 */
#include "fuzz_main.hpp"

TARVIK_FUZZ_TARGET(fuzz::place_model_paths)
