/*
 * Builds indented JSON text in one buffer, either from a whole value or from calls made piece by
 * piece. has_items_ keeps one flag per open object or array: its size gives the indent, its last
 * flag says whether a comma is due. key() sets after_key_, which makes the next value follow the
 * colon instead of starting a new line. With a sink, the buffer is handed over at line breaks once
 * it is large enough, and flush() must send the rest; without one, the whole text stays in the
 * buffer.
 */
#include "console/json_print.hpp"

#include <utf8proc.h>

#include <utility>

#include <fmt/format.h>

#include "console/markup.hpp"
#include "console/text_safety.hpp"

namespace console {
namespace {

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0.
size_t utf8_sequence(std::string_view text, size_t i, char32_t* out) {
    utf8proc_int32_t value = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + i,
                                                     static_cast<utf8proc_ssize_t>(text.size() - i), &value);
    // An invalid sequence gives a negative length; *out is then left untouched.
    if (length <= 0) return 0;
    *out = static_cast<char32_t>(value);
    return static_cast<size_t>(length);
}

void append_unicode_escape(std::string& out, unsigned value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    // Takes four bits at a time from the top: 0x1b gives the digits 0, 0, 1, b.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// A JSON string literal; what JSON requires is escaped, plus whatever the
// terminal rule calls unsafe, so that nothing can act on the terminal. Runs of
// ordinary bytes are copied whole: manifests can hold 100,000 names.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    size_t run = 0;  // start of the pending run of bytes copied as they are
    size_t i = 0;
    // Copies the pending run, and must come before any escape is appended or the text would change
    // order. For ab"c, flush(2) copies ab, the escaped quote follows, run becomes 3, and the last
    // flush copies c.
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
                // Skips one byte only, so a valid character right after a broken byte is still
                // found.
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

// How much text is gathered before it goes to the sink: big enough that a
// huge document costs few writes, small enough that it is never held whole.
constexpr size_t OUTPUT_CHUNK = 65536;

}  // namespace

JsonWriter::JsonWriter(bool colour, Sink sink)
    : colour_(colour),
      sink_(std::move(sink)),
      key_style_(ansi_for_style("bold blue")),
      string_style_(ansi_for_style("green")) {
    // With a sink the buffer can grow past OUTPUT_CHUNK before the next line break empties it,
    // hence the extra room.
    out_.reserve(sink_ ? OUTPUT_CHUNK + 4096 : 4096);
}

void JsonWriter::styled(std::string_view style, std::string_view text) {
    if (colour_) {
        out_ += ansi_for_style(style);
        out_ += text;
        out_ += ANSI_RESET;
    } else {
        out_ += text;
    }
}

// Here style is the escape sequence itself, looked up once in the constructor, while styled()
// takes a style name and looks it up on each call.
void JsonWriter::quoted(const std::string& style, std::string_view text) {
    if (colour_) out_ += style;
    append_quoted(out_, text);
    if (colour_) out_ += ANSI_RESET;
}

void JsonWriter::newline(size_t depth) {
    // The size is checked only at line breaks, so a chunk can exceed OUTPUT_CHUNK by the length of
    // its last line, such as one long string.
    if (sink_ && out_.size() >= OUTPUT_CHUNK) {
        sink_(out_);
        out_.clear();
    }
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// The outermost value has no enclosing container and gets neither comma nor line break. For the
// second element of an array inside an object, the flag is true and the depth is 2: a comma, a
// line break and four spaces.
void JsonWriter::next_item() {
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline(has_items_.size());
}

void JsonWriter::place_value() {
    if (after_key_) {
        after_key_ = false;
    } else {
        next_item();
    }
}

void JsonWriter::open(char bracket) {
    out_ += bracket;
    has_items_.push_back(false);
}

// The flag is popped before the line break, so the bracket lines up with the line that opened the
// container. An empty container closes on the same line, as {} or []. Each end call needs a
// matching begin, since back() requires an open container.
void JsonWriter::close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items) newline(has_items_.size());
    out_ += bracket;
}

void JsonWriter::begin_object() {
    place_value();
    open('{');
}

void JsonWriter::end_object() { close('}'); }

void JsonWriter::begin_array() {
    place_value();
    open('[');
}

void JsonWriter::end_array() { close(']'); }

// Expects one value next: after_key_ stays set until place_value() clears it.
void JsonWriter::key(std::string_view name) {
    next_item();
    quoted(key_style_, name);
    out_ += ": ";
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    place_value();
    quoted(string_style_, text);
}

// place_value() is needed for the outermost value only; write() places nested members and elements
// itself and never touches after_key_.
void JsonWriter::value(const Json& v) {
    place_value();
    write(v);
}

void JsonWriter::write(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            open('{');
            for (const auto& [name, member] : v.items()) {
                next_item();
                quoted(key_style_, name);
                out_ += ": ";
                write(member);
            }
            close('}');
            return;
        case Json::value_t::array:
            open('[');
            for (const auto& element : v) {
                next_item();
                write(element);
            }
            close(']');
            return;
        case Json::value_t::string: quoted(string_style_, v.get_ref<const std::string&>()); return;
        case Json::value_t::boolean:
            styled(v.get<bool>() ? "italic green" : "italic red", v.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::null: styled("italic magenta", "null"); return;
        case Json::value_t::discarded: return;
        case Json::value_t::binary: {
            // An integer too large for 64 bits, as the digits that came.
            const auto& digits = v.get_binary();
            styled("bold cyan", std::string(digits.begin(), digits.end()));
            return;
        }
        // Only the number types are left here; dump() writes NaN and infinity as null.
        default: styled("bold cyan", v.dump()); return;
    }
}

// Without a sink the text is kept, and with nothing pending the sink is not called, so a second
// flush does no harm.
void JsonWriter::flush() {
    if (sink_ && !out_.empty()) {
        sink_(out_);
        out_.clear();
    }
}

std::string render_json(const Json& value, bool colour) {
    // No sink is given, so the complete document is still in the buffer when it is moved out.
    JsonWriter writer(colour);
    writer.value(value);
    return std::move(writer.text());
}

void render_json(const Json& value, bool colour, const std::function<void(std::string_view)>& sink) {
    JsonWriter writer(colour, sink);
    writer.value(value);
    // A document shorter than OUTPUT_CHUNK reaches the sink only through this call.
    writer.flush();
}

}  // namespace console
