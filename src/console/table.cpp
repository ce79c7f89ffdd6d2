#include "console/table.hpp"

#include <algorithm>
#include <numeric>

#include "console/markup.hpp"
#include "console/text_layout.hpp"
#include "console/text_safety.hpp"

namespace console {
namespace {

// A cell as its lines at the column's width; `styled` holds the coloured
// form of a markup cell that fits on one line (literal cells have no other
// form than `plain`, so they are not held twice).
struct RenderedCell {
    std::string plain;   // what it says, controls escaped, no styles
    std::string styled;  // markup cells: what is written when it fits one line
    size_t width = 0;    // columns of the plain form
    bool markup = false;

    const std::string& shown() const { return markup ? styled : plain; }
};

RenderedCell render_cell(const Cell& cell, bool colour) {
    if (cell.markup) {
        std::string plain = render_markup(cell.text, false);
        const size_t width = display_width(plain);
        return {std::move(plain), render_markup(cell.text, colour), width, true};
    }
    std::string text = escape_controls(cell.text);
    const size_t width = display_width(text);
    return {std::move(text), {}, width, false};
}

std::string repeat(std::string_view text, size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) out += text;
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

// Narrows the widest columns until the table fits: first down to their
// longest word, so text wraps between words, and only then further, never
// below two columns (one wide character).
void fit_columns(std::vector<size_t>& widths, const std::vector<size_t>& words, size_t max_width) {
    const size_t borders = 3 * widths.size() + 1;
    if (max_width == 0 || widths.empty()) return;
    const size_t available = max_width > borders ? max_width - borders : 0;
    size_t total = std::accumulate(widths.begin(), widths.end(), size_t{0});
    for (const bool keep_words : {true, false}) {
        while (total > available) {
            size_t widest = widths.size();
            for (size_t i = 0; i < widths.size(); ++i) {
                const size_t floor = keep_words ? std::max<size_t>(words[i], 2) : 2;
                if (widths[i] > floor && (widest == widths.size() || widths[i] > widths[widest])) widest = i;
            }
            if (widest == widths.size()) break;
            --widths[widest];
            --total;
        }
    }
}

void render_table_rows(const Table& table, bool colour, size_t max_width,
                       const std::function<void(std::string_view)>& sink, Table* consumed);

}  // namespace

std::string render_table(const Table& table, bool colour, size_t max_width) {
    std::string out;
    render_table(table, colour, max_width, [&out](std::string_view chunk) { out += chunk; });
    return out;
}

void render_table(const Table& table, bool colour, size_t max_width,
                  const std::function<void(std::string_view)>& sink) {
    render_table_rows(table, colour, max_width, sink, nullptr);
}

void render_table(Table&& table, bool colour, size_t max_width, const std::function<void(std::string_view)>& sink) {
    render_table_rows(table, colour, max_width, sink, &table);
}

namespace {

// Every cell rendered once, and the width each column needs.
struct RenderedTable {
    std::vector<RenderedCell> header;
    std::vector<std::vector<RenderedCell>> body;
    std::vector<size_t> widths;
};

// With `consumed`, each row is released once rendered: the rows of a long
// listing are then held once, not twice.
RenderedTable render_cells(const Table& table, bool colour, Table* consumed) {
    const size_t count = table.columns.size();
    RenderedTable rendered;
    rendered.widths.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        rendered.header.push_back(render_cell(Cell(table.columns[i]), false));
        rendered.widths[i] = std::max<size_t>(rendered.header.back().width, 1);
    }
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        std::vector<RenderedCell> cells;
        cells.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            cells.push_back(i < row.size() ? render_cell(row[i], colour) : RenderedCell{});
            rendered.widths[i] = std::max(rendered.widths[i], cells.back().width);
        }
        rendered.body.push_back(std::move(cells));
        if (consumed != nullptr) std::vector<Cell>().swap(consumed->rows[r]);
    }
    return rendered;
}

// The longest word of each column, below which it wraps inside words.
std::vector<size_t> longest_words(const RenderedTable& rendered) {
    std::vector<size_t> words(rendered.widths.size(), 0);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = widest_unbreakable(rendered.header[i].plain);
        for (const auto& cells : rendered.body) words[i] = std::max(words[i], widest_unbreakable(cells[i].plain));
    }
    return words;
}

// One row of cells, wrapped inside the columns so the borders stay aligned.
std::string row_lines(const std::vector<RenderedCell>& cells, const std::vector<size_t>& widths,
                      std::string_view edge, bool bold, bool colour) {
    const size_t count = widths.size();
    std::vector<std::vector<std::string>> wrapped(count);
    size_t height = 1;
    for (size_t i = 0; i < count; ++i) {
        if (cells[i].width <= widths[i]) {
            wrapped[i] = {cells[i].shown()};
        } else {
            wrapped[i] = wrap_text(cells[i].plain, widths[i]);
        }
        height = std::max(height, wrapped[i].size());
    }
    std::string out;
    for (size_t line = 0; line < height; ++line) {
        out += edge;
        for (size_t i = 0; i < count; ++i) {
            const std::string text = line < wrapped[i].size() ? wrapped[i][line] : "";
            const size_t width =
                display_width(line < wrapped[i].size() && cells[i].width <= widths[i] ? cells[i].plain : text);
            out += ' ';
            if (bold && colour && !text.empty()) out += ansi_for_style("bold");
            out += text;
            if (bold && colour && !text.empty()) out += ANSI_RESET;
            out += std::string(widths[i] > width ? widths[i] - width + 1 : 1, ' ');
            out += edge;
        }
        out += '\n';
    }
    return out;
}

// The title centred over the whole width of the table, wrapped to it.
std::string title_lines(const std::string& title, const std::vector<size_t>& widths, bool colour) {
    size_t total = 1;
    for (size_t w : widths) total += w + 3;
    std::string out;
    for (const std::string& line : wrap_text(escape_controls(title), total)) {
        const size_t width = display_width(line);
        out += std::string(total > width ? (total - width) / 2 : 0, ' ');
        out += colour ? ansi_for_style("italic") + line + std::string(ANSI_RESET) : line;
        out += '\n';
    }
    return out;
}

void render_table_rows(const Table& table, bool colour, size_t max_width,
                       const std::function<void(std::string_view)>& sink, Table* consumed) {
    RenderedTable rendered = render_cells(table, colour, consumed);
    std::vector<size_t>& widths = rendered.widths;
    if (max_width > 0) fit_columns(widths, longest_words(rendered), max_width);

    std::string out;
    if (table.title) out += title_lines(*table.title, widths, colour);
    out += rule(widths, "┏", "━", "┳", "┓");
    out += row_lines(rendered.header, widths, "┃", true, colour);
    out += rule(widths, "┡", "━", "╇", "┩");
    for (const auto& cells : rendered.body) {
        out += row_lines(cells, widths, "│", false, colour);
        // Handed on in pieces: the rows of a long listing add up.
        if (out.size() >= 65536) {
            sink(out);
            out.clear();
        }
    }
    out += rule(widths, "└", "─", "┴", "┘");
    sink(out);
}

}  // namespace

}  // namespace console
