/*
 * Translates the message markup into ANSI sequences in one pass. render_markup() keeps a stack of
 * open styles and gathers literal text apart from the output, so that the text is sanitised while
 * its own sequences are not. ansi_for_style() also serves as the test for a known tag: an empty
 * result leaves the brackets as text. escape_markup() prepares foreign text to pass through that
 * rendering unchanged, except that line breaks become visible.
 */
#include "console/markup.hpp"

#include <sstream>
#include <vector>

#include "console/text_safety.hpp"

namespace console {
namespace {

int style_code(std::string_view word) {
    static const std::pair<std::string_view, int> codes[] = {
        {"bold", 1},  {"dim", 2},      {"italic", 3}, {"underline", 4}, {"red", 31},
        {"green", 32}, {"yellow", 33}, {"blue", 34},  {"magenta", 35},  {"cyan", 36},
    };
    for (const auto& [name, code] : codes) {
        if (name == word) return code;
    }
    return -1;
}

}  // namespace

std::string ansi_for_style(std::string_view style) {
    std::string params;
    std::istringstream words{std::string(style)};
    std::string word;
    while (words >> word) {
        const int code = style_code(word);
        // One unknown word spoils the whole style, so "[bold file]" is printed as it stands.
        if (code < 0) return "";
        if (!params.empty()) params += ';';
        params += std::to_string(code);
    }
    // "bold red" gives the parameters 1;31. A blank style gives an empty result, not a bare
    // sequence, which would act as a reset.
    return params.empty() ? "" : "\x1b[" + params + "m";
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "\\\\n";  // shown as \n: literal text stays on its line
            continue;
        }
        if (c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string render_markup(std::string_view markup, bool colour) {
    std::string out;
    std::string plain;  // literal text not yet sanitised
    std::vector<std::string> stack;
    const auto flush = [&] {
        out += escape_controls(plain, /*keep_newlines=*/true);
        plain.clear();
    };
    const auto restyle = [&] {
        if (!colour) return;
        // A reset ends all styles at once, so those still open are set again. In
        // "[bold]a[red]b[/red]c" the closing tag writes a reset and then bold for the c.
        out += ANSI_RESET;
        for (const auto& style : stack) out += ansi_for_style(style);
    };
    size_t i = 0;
    while (i < markup.size()) {
        const char c = markup[i];
        // A backslash before any other character is ordinary text.
        if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
            plain += markup[i + 1];
            i += 2;
            continue;
        }
        if (c == '[') {
            const size_t close = markup.find(']', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view tag = markup.substr(i + 1, close - i - 1);
                if (!tag.empty() && tag.front() == '/') {
                    const std::string_view name = tag.substr(1);
                    // A closing tag with an unknown name, such as "[/usr]", is literal text too.
                    if (name.empty() || !ansi_for_style(name).empty()) {
                        flush();
                        if (name.empty()) {
                            if (!stack.empty()) stack.pop_back();
                        } else {
                            // Removes the innermost style of exactly this name, even below others.
                            // "[/red]" does not close "[bold red]", and a tag without a partner
                            // disappears from the text.
                            for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
                                if (*it == name) {
                                    // base() of a reverse iterator points one element further on,
                                    // so next() is needed to erase the element that matched.
                                    stack.erase(std::next(it).base());
                                    break;
                                }
                            }
                        }
                        restyle();
                        i = close + 1;
                        continue;
                    }
                } else if (!ansi_for_style(tag).empty()) {
                    flush();
                    stack.emplace_back(tag);
                    if (colour) out += ansi_for_style(tag);
                    i = close + 1;
                    continue;
                }
            }
        }
        plain += c;
        ++i;
    }
    flush();
    // A tag left open must not colour what is printed next.
    if (colour && !stack.empty()) out += ANSI_RESET;
    return out;
}

}  // namespace console
