/*
 * Fuzzes escaping, measuring, cutting and wrapping of text at four widths.
 */
#include "fuzz_main.hpp"

TARVIK_FUZZ_TARGET(fuzz::lay_out_text)
