#pragma once
// Titled tables with a header row, columns aligned by display width.

#include <cstddef>

#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace console {

/// One cell: literal text by default (service or file-system text), or our
/// own markup when `markup` is set.
struct Cell {
    Cell(std::string text_ = {}, bool markup_ = false) : text(std::move(text_)), markup(markup_) {}  // NOLINT
    Cell(const char* text_) : text(text_) {}  // NOLINT
    std::string text;
    bool markup = false;
};

struct Table {
    std::optional<std::string> title;
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

/// Renders with box-drawing borders; styles only when `colour` is set. A
/// table wider than `max_width` columns (0: no limit) wraps cell text inside
/// its column, so every border stays aligned.
std::string render_table(const Table& table, bool colour, size_t max_width = 0);

/// The same text handed to `sink` a few lines at a time, so a table of a
/// million rows is never held whole as text.
void render_table(const Table& table, bool colour, size_t max_width,
                  const std::function<void(std::string_view chunk)>& sink);
/// The same, releasing each cell's text once it is rendered.
void render_table(Table&& table, bool colour, size_t max_width,
                  const std::function<void(std::string_view chunk)>& sink);

}  // namespace console
