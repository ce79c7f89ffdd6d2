#include "console/table.hpp"

#include <algorithm>

#include "console/markup.hpp"
#include "console/text_safety.hpp"

namespace console {
namespace {

struct RenderedCell {
    std::string text;  // what is written, styles included
    size_t width = 0;  // columns it takes on screen
};

RenderedCell render_cell(const Cell& cell, bool colour) {
    if (cell.markup) {
        // Markup cells are single-line by construction; measure the plain form.
        return {render_markup(cell.text, colour), display_width(render_markup(cell.text, false))};
    }
    std::string text = escape_controls(cell.text);
    const size_t width = display_width(text);
    return {std::move(text), width};
}

std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string rule(const std::vector<size_t>& widths, std::string_view left, std::string_view fill,
                 std::string_view middle, std::string_view right) {
    std::string line(left);
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) line += middle;
        line += repeat(fill, widths[i] + 2);
    }
    line += right;
    return line + "\n";
}

}  // namespace

std::string render_table(const Table& table, bool colour) {
    const size_t count = table.columns.size();
    std::vector<RenderedCell> header;
    std::vector<size_t> widths(count, 0);
    for (size_t i = 0; i < count; ++i) {
        header.push_back(render_cell(Cell(table.columns[i]), false));
        widths[i] = header.back().width;
    }
    std::vector<std::vector<RenderedCell>> body;
    for (const auto& row : table.rows) {
        std::vector<RenderedCell> cells;
        for (size_t i = 0; i < count; ++i) {
            cells.push_back(i < row.size() ? render_cell(row[i], colour) : RenderedCell{});
            widths[i] = std::max(widths[i], cells.back().width);
        }
        body.push_back(std::move(cells));
    }

    const auto line = [&](const std::vector<RenderedCell>& cells, std::string_view edge, bool bold) {
        std::string out(edge);
        for (size_t i = 0; i < count; ++i) {
            out += ' ';
            if (bold && colour) out += ansi_for_style("bold");
            out += cells[i].text;
            if (bold && colour) out += ANSI_RESET;
            out += std::string(widths[i] - cells[i].width + 1, ' ');
            out += edge;
        }
        return out + "\n";
    };

    std::string out;
    if (table.title) {
        size_t total = 1;
        for (size_t w : widths) total += w + 3;
        const std::string title = escape_controls(*table.title);
        const size_t width = display_width(title);
        const size_t pad = total > width ? (total - width) / 2 : 0;
        out += std::string(pad, ' ');
        out += colour ? ansi_for_style("italic") + title + std::string(ANSI_RESET) : title;
        out += '\n';
    }
    out += rule(widths, "┏", "━", "┳", "┓");
    out += line(header, "┃", true);
    out += rule(widths, "┡", "━", "╇", "┩");
    for (const auto& cells : body) out += line(cells, "│", false);
    out += rule(widths, "└", "─", "┴", "┘");
    return out;
}

}  // namespace console
