#pragma once
// Titled tables with a header row, columns aligned by display width.

#include <optional>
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

/// Renders with box-drawing borders; styles only when `colour` is set.
std::string render_table(const Table& table, bool colour);

}  // namespace console
