/*
 * Fuzzes the judging of a content answer against a 13-byte request description.
 */
#include "fuzz_main.hpp"

TARVIK_FUZZ_TARGET(fuzz::judge_ranged_answer)
