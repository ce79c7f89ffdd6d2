#include "console/json_print.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "console/markup.hpp"

namespace console {
namespace {

using Json = nlohmann::ordered_json;

// A JSON string literal; what JSON requires is escaped, plus DEL, C1 and
// bidirectional controls so that nothing can act on the terminal.
std::string quote(const std::string& text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    while (pos < size) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (length <= 0) {
            out += "\\ufffd";
            ++pos;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                    (c >= 0x2066 && c <= 0x2069)) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out.append(text, static_cast<size_t>(pos), static_cast<size_t>(length));
                }
        }
        pos += length;
    }
    return out + "\"";
}

struct Printer {
    bool colour;
    std::string out;

    void styled(std::string_view style, const std::string& text) {
        if (colour) {
            out += ansi_for_style(style);
            out += text;
            out += ANSI_RESET;
        } else {
            out += text;
        }
    }

    void newline(int depth) {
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
                    styled("bold blue", quote(key));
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
            case Json::value_t::string: styled("green", quote(v.get_ref<const std::string&>())); return;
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
    printer.value(value, 0);
    return printer.out;
}

}  // namespace console
