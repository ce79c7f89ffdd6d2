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

// With `consumed`, each row is released once rendered: the rows of a long
// listing are then held once, not twice.
void render_table_rows(const Table& table, bool colour, size_t max_width,
                       const std::function<void(std::string_view)>& sink, Table* consumed) {
    const size_t count = table.columns.size();
    std::vector<RenderedCell> header;
    std::vector<size_t> widths(count, 0);
    for (size_t i = 0; i < count; ++i) {
        header.push_back(render_cell(Cell(table.columns[i]), false));
        widths[i] = std::max<size_t>(header.back().width, 1);
    }
    std::vector<std::vector<RenderedCell>> body;
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        std::vector<RenderedCell> cells;
        cells.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            cells.push_back(i < row.size() ? render_cell(row[i], colour) : RenderedCell{});
            widths[i] = std::max(widths[i], cells.back().width);
        }
        body.push_back(std::move(cells));
        if (consumed != nullptr) std::vector<Cell>().swap(consumed->rows[r]);
    }
    std::vector<size_t> words(count, 0);
    if (max_width > 0) {
        for (size_t i = 0; i < count; ++i) {
            words[i] = widest_unbreakable(header[i].plain);
            for (const auto& cells : body) words[i] = std::max(words[i], widest_unbreakable(cells[i].plain));
        }
    }
    fit_columns(widths, words, max_width);

    // One row of cells, wrapped inside the columns so the borders stay aligned.
    const auto lines = [&](const std::vector<RenderedCell>& cells, std::string_view edge, bool bold) {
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
                const size_t width = display_width(line < wrapped[i].size() && cells[i].width <= widths[i]
                                                       ? cells[i].plain
                                                       : text);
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
    };

    std::string out;
    // Handed on in pieces: the rows of a long listing add up.
    const auto pass_on = [&] {
        if (out.size() < 65536) return;
        sink(out);
        out.clear();
    };
    if (table.title) {
        size_t total = 1;
        for (size_t w : widths) total += w + 3;
        for (const std::string& title : wrap_text(escape_controls(*table.title), total)) {
            const size_t width = display_width(title);
            out += std::string(total > width ? (total - width) / 2 : 0, ' ');
            out += colour ? ansi_for_style("italic") + title + std::string(ANSI_RESET) : title;
            out += '\n';
        }
    }
    out += rule(widths, "┏", "━", "┳", "┓");
    out += lines(header, "┃", true);
    out += rule(widths, "┡", "━", "╇", "┩");
    for (const auto& cells : body) {
        out += lines(cells, "│", false);
        pass_on();
    }
    out += rule(widths, "└", "─", "┴", "┘");
    sink(out);
}

}  // namespace

}  // namespace console
