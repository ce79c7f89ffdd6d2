#include "console/text_layout.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace console {
namespace {

// Decodes the first code point of a cluster (U+FFFD for a stray byte).
char32_t first_code_point(std::string_view text) {
    utf8proc_int32_t c = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &c);
    return length <= 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_space(const Cluster& c) { return c.text == " "; }

// Marks that must not start a line: they close what came before.
bool is_closing(char32_t c) {
    static constexpr std::u32string_view CLOSING =
        U"，。、；：？！）」』】》〉〕］｝”’…％・·～ー々〜)]},.;:!?%";
    return CLOSING.find(c) != std::u32string_view::npos;
}

// Marks that must not end a line: they open what follows.
bool is_opening(char32_t c) {
    static constexpr std::u32string_view OPENING = U"（「『【《〈〔［｛“‘([{";
    return OPENING.find(c) != std::u32string_view::npos;
}

bool is_cjk_punctuation(char32_t c) {
    // The gaps between the ranges leave out fullwidth digits and letters, such as U+FF11, which
    // break like other wide characters.
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
           (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || c == U'“' || c == U'”' ||
           c == U'‘' || c == U'’' || c == U'…';
}

// Whether a line may end between `before` and `after`.
bool may_break_between(const Cluster& before, const Cluster& after) {
    if (is_space(after)) return false;  // the break comes after the spaces
    // Tested before the punctuation rules, so after a space even a closing mark may start a line.
    if (is_space(before)) return true;
    const char32_t a = first_code_point(before.text);
    const char32_t b = first_code_point(after.text);
    if (is_cjk_punctuation(a) && is_cjk_punctuation(b)) return false;
    if (is_closing(b) || is_opening(a)) return false;
    // A wide character on either side permits a break without a space: 字 and "a" may part, while
    // "a" and "b" stay in one word.
    return before.width == 2 || after.width == 2;
}

std::string joined(const std::vector<Cluster>& parts, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out.append(parts[i].text);
    return out;
}

}  // namespace

std::vector<Cluster> clusters(std::string_view utf8) {
    std::vector<Cluster> out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    const auto size = static_cast<utf8proc_ssize_t>(utf8.size());
    utf8proc_ssize_t pos = 0;
    // A negative value means there is no preceding code point to join, so the next one opens a new
    // cluster.
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (pos < size) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (length <= 0) {  // a stray byte: its own cluster, one column
            out.push_back({utf8.substr(static_cast<size_t>(pos), 1), 1});
            previous = -1;
            state = 0;
            ++pos;
            continue;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state)) {
            out.push_back({utf8.substr(static_cast<size_t>(pos), static_cast<size_t>(length)), 0});
        } else {
            Cluster& last = out.back();
            // Clusters lie back to back in the input, so lengthening the view takes in exactly the
            // code point just decoded, without copying.
            last.text = std::string_view(last.text.data(), last.text.size() + static_cast<size_t>(length));
        }
        // A cluster is as wide as its first visible character (a skin-tone
        // modifier does not widen an emoji).
        if (out.back().width == 0) out.back().width = static_cast<size_t>(std::max(0, utf8proc_charwidth(c)));
        previous = c;
        pos += length;
    }
    return out;
}

std::string cut_to_width(std::string_view text, size_t columns) {
    std::string out;
    size_t used = 0;
    for (const Cluster& c : clusters(text)) {
        // Stops at the first cluster that does not fit, so the result is a prefix and may be a
        // column short before a wide character.
        if (used + c.width > columns) break;
        out.append(c.text);
        used += c.width;
    }
    return out;
}

std::string pad_to_width(std::string_view text, size_t columns) {
    size_t width = 0;
    for (const Cluster& c : clusters(text)) width += c.width;
    std::string out(text);
    if (width < columns) out.append(columns - width, ' ');
    return out;
}

std::string elide_middle(std::string_view text, size_t columns) {
    const std::vector<Cluster> parts = clusters(text);
    size_t width = 0;
    for (const Cluster& c : parts) width += c.width;
    if (width <= columns) return std::string(text);
    if (columns == 0) return "";
    const size_t keep = columns - 1;  // one column for "…"
    // The head gets a third and the tail whatever remains: 16 letters a to p in 10 columns keep 9,
    // giving "abc…klmnop".
    const size_t head_budget = keep / 3;
    size_t head = 0, head_width = 0;
    while (head < parts.size() && head_width + parts[head].width <= head_budget) head_width += parts[head++].width;
    size_t tail = parts.size(), tail_width = 0;
    while (tail > head && head_width + tail_width + parts[tail - 1].width <= keep) tail_width += parts[--tail].width;
    return joined(parts, 0, head) + "…" + joined(parts, tail, parts.size());
}

size_t widest_unbreakable(std::string_view text) {
    const std::vector<Cluster> parts = clusters(text);
    size_t widest = 0;
    size_t current = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && may_break_between(parts[i - 1], parts[i])) current = 0;
        // Spaces add nothing, since wrapping drops them at a line's end: "ab cde" gives 3.
        if (!is_space(parts[i])) current += parts[i].width;
        widest = std::max(widest, current);
    }
    return widest;
}

std::vector<std::string> wrap_text(std::string_view text, size_t columns) {
    const std::vector<Cluster> parts = clusters(text);
    columns = std::max<size_t>(columns, 2);  // room for one wide character
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < parts.size()) {
        if (!lines.empty()) {
            while (start < parts.size() && is_space(parts[start])) ++start;
            if (start == parts.size()) break;
        }
        size_t used = 0;
        size_t i = start;
        size_t last_break = 0;  // 0: no place to break found yet
        bool content = false;   // a break only after something visible
        for (; i < parts.size(); ++i) {
            if (content && may_break_between(parts[i - 1], parts[i])) last_break = i;
            content = content || !is_space(parts[i]);
            if (used + parts[i].width > columns && !is_space(parts[i])) break;
            used += parts[i].width;
        }
        size_t end = i;
        if (i < parts.size() && last_break > start) end = last_break;
        if (end == start) end = start + 1;  // a cluster wider than the line
        // Spaces may run past the width while a line is measured; those past
        // it never reach the line (they would print beyond a cell's border).
        if (end == i) {
            while (end > start + 1 && used > columns && is_space(parts[end - 1])) used -= parts[--end].width;
        }
        std::string line = joined(parts, start, end);
        while (!line.empty() && line.back() == ' ' && (end < parts.size() || !lines.empty())) line.pop_back();
        lines.push_back(std::move(line));
        start = end;
    }
    if (lines.empty()) lines.emplace_back();
    return lines;
}

}  // namespace console
