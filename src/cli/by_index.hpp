#pragma once
// Values that only a few of a listing's files have, kept apart from the
// records and found by the file's index.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace cli {

template <typename Value>
class ByIndex {
public:
    /// Indices come in increasing order, as the listing is read.
    void add(size_t index, Value value) { entries_.emplace_back(index, std::move(value)); }
    /// The value of `index`; null when it has none.
    const Value* find(size_t index) const {
        const auto at = std::lower_bound(entries_.begin(), entries_.end(), index,
                                         [](const std::pair<size_t, Value>& entry, size_t i) { return entry.first < i; });
        return at != entries_.end() && at->first == index ? &at->second : nullptr;
    }

private:
    std::vector<std::pair<size_t, Value>> entries_;
};

}  // namespace cli
