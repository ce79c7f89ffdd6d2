#pragma once
// Laying text out in terminal columns: measuring per grapheme cluster,
// shortening with "…" and wrapping at places where a reader expects a break.
// Nothing here ever splits a character or a cluster.

#include <string>
#include <string_view>
#include <vector>

namespace console {

/// One user-perceived character and the columns it takes.
struct Cluster {
    std::string_view text;
    size_t width = 0;
};

/// The clusters of UTF-8 text; a stray byte is a cluster of width 1.
std::vector<Cluster> clusters(std::string_view utf8);

/// Text that fits `columns`, with the middle replaced by "…" when it does
/// not. More of the end stays than of the start: the end of a path tells
/// files apart.
std::string elide_middle(std::string_view text, size_t columns);

/// The longest start of `text` that fits `columns`.
std::string cut_to_width(std::string_view text, size_t columns);

/// Spaces appended until the text is `columns` wide (never cut).
std::string pad_to_width(std::string_view text, size_t columns);

/// The width of the widest piece that wrap_text never breaks (a word).
size_t widest_unbreakable(std::string_view text);

/// Lines of at most `columns` columns (one line for empty text). Breaks
/// after spaces, and between CJK characters except before closing or after
/// opening punctuation and between two punctuation marks; a word wider than
/// the whole line is split between clusters. Spaces at a break are dropped;
/// leading spaces of the text stay on its first line.
std::vector<std::string> wrap_text(std::string_view text, size_t columns);

}  // namespace console
