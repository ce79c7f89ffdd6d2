#pragma once
// The body of every fuzz target: one entry point, its refusals expected.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "entry_points.hpp"
#include "tarvik/shared/errors.hpp"

// A refusal of the reader's own kinds is its answer to bad input; the
// command layer also reports a JSON type error as a decoding failure.
#define TARVIK_FUZZ_TARGET(entry)                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {        \
        try {                                                                        \
            entry(std::string_view(reinterpret_cast<const char*>(data), size));      \
        } catch (const tarvik::Error&) {                                             \
        } catch (const nlohmann::json::exception&) {                                 \
        }                                                                            \
        return 0;                                                                    \
    }
