#pragma once
// Fault switches for tests. Each one-shot switch fires once per process, so
// a test can break one transfer and then watch the next attempt resume.

#include <atomic>
#include <cstdint>
#include <optional>

#include "options.hpp"

namespace svc {

class Faults {
public:
    explicit Faults(const FaultOptions& options) : options_(options) {}

    /// The byte count after which this content answer is to be cut, for the
    /// first content answer only.
    std::optional<uint64_t> take_content_cut() {
        if (!options_.cut_content_after || cut_used_.exchange(true)) return std::nullopt;
        return options_.cut_content_after;
    }

    /// True once, for the first upload of the configured part number.
    bool take_part_failure(int64_t part_number) {
        if (!options_.fail_part || *options_.fail_part != part_number) return false;
        return !part_used_.exchange(true);
    }

    bool ignore_range() const { return options_.ignore_range; }
    bool list_without_hash() const { return options_.list_without_hash; }

    /// True once, for the first content answer, when bytes are to be altered.
    bool take_content_alteration() { return options_.alter_content && !altered_.exchange(true); }

private:
    FaultOptions options_;
    std::atomic<bool> cut_used_{false};
    std::atomic<bool> part_used_{false};
    std::atomic<bool> altered_{false};
};

}  // namespace svc
