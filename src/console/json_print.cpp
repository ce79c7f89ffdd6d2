#include "console/json_print.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "console/markup.hpp"
#include "console/text_safety.hpp"

namespace console {
namespace {

using Json = nlohmann::ordered_json;

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0.
size_t utf8_sequence(const std::string& text, size_t i, char32_t* out) {
    utf8proc_int32_t value = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + i,
                                                     static_cast<utf8proc_ssize_t>(text.size() - i), &value);
    if (length <= 0) return 0;
    *out = static_cast<char32_t>(value);
    return static_cast<size_t>(length);
}

void append_unicode_escape(std::string& out, unsigned value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// A JSON string literal; what JSON requires is escaped, plus whatever the
// terminal rule calls unsafe, so that nothing can act on the terminal. Runs of
// ordinary bytes are copied whole: manifests can hold 100,000 names.
void append_quoted(std::string& out, const std::string& text) {
    out += '"';
    size_t run = 0;  // start of the pending run of bytes copied as they are
    size_t i = 0;
    const auto flush = [&](size_t upto) {
        out.append(text, run, upto - run);
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            char32_t cp = 0;
            const size_t length = utf8_sequence(text, i, &cp);
            if (length > 0 && !is_unsafe_for_terminal(cp)) {
                i += length;
                continue;
            }
            flush(i);
            if (length == 0) {
                out += "\\ufffd";
                i += 1;
            } else {
                append_unicode_escape(out, static_cast<unsigned>(cp));
                i += length;
            }
            run = i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: append_unicode_escape(out, c);
        }
        run = ++i;
    }
    flush(i);
    out += '"';
}

constexpr size_t PIECE_SIZE = 65536;

struct Printer {
    bool colour;
    std::string out;
    const std::function<void(std::string_view)>* sink = nullptr;

    // Style sequences are computed once per printer, not per value.
    const std::string key_style = ansi_for_style("bold blue");
    const std::string string_style = ansi_for_style("green");

    void styled(std::string_view style, const std::string& text) {
        if (colour) {
            out += ansi_for_style(style);
            out += text;
            out += ANSI_RESET;
        } else {
            out += text;
        }
    }

    void quoted(const std::string& style, const std::string& text) {
        if (colour) out += style;
        append_quoted(out, text);
        if (colour) out += ANSI_RESET;
    }

    void newline(int depth) {
        if (sink != nullptr && out.size() >= PIECE_SIZE) {
            (*sink)(out);
            out.clear();
        }
        out += '\n';
        out.append(static_cast<size_t>(depth) * 2, ' ');
    }

    void value(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                out += '{';
                bool first = true;
                for (const auto& [key, member] : v.items()) {
                    if (!first) out += ',';
                    first = false;
                    newline(depth + 1);
                    quoted(key_style, key);
                    out += ": ";
                    value(member, depth + 1);
                }
                newline(depth);
                out += '}';
                return;
            }
            case Json::value_t::array: {
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                bool first = true;
                for (const auto& element : v) {
                    if (!first) out += ',';
                    first = false;
                    newline(depth + 1);
                    value(element, depth + 1);
                }
                newline(depth);
                out += ']';
                return;
            }
            case Json::value_t::string: quoted(string_style, v.get_ref<const std::string&>()); return;
            case Json::value_t::boolean:
                styled(v.get<bool>() ? "italic green" : "italic red", v.get<bool>() ? "true" : "false");
                return;
            case Json::value_t::null: styled("italic magenta", "null"); return;
            case Json::value_t::discarded: return;
            default: styled("bold cyan", v.dump()); return;
        }
    }
};

}  // namespace

std::string render_json(const Json& value, bool colour) {
    Printer printer{colour, {}};
    printer.out.reserve(4096);
    printer.value(value, 0);
    return printer.out;
}

void render_json(const Json& value, bool colour, const std::function<void(std::string_view)>& sink) {
    Printer printer{colour, {}, &sink};
    printer.out.reserve(PIECE_SIZE + 4096);
    printer.value(value, 0);
    if (!printer.out.empty()) sink(printer.out);
}

}  // namespace console
