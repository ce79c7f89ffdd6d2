#pragma once
// JSON as people read it: two-space indent, members in the order received,
// non-ASCII as is, control characters escaped, colours only when asked.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace console {

using Json = nlohmann::ordered_json;

/// Writes one JSON document value by value, for documents built from
/// something other than one Json value. With a sink, the text is handed on in
/// chunks of about 64 KiB (call flush() at the end); without one, it is kept
/// for text(). In an object, key() comes before each member's value.
class JsonWriter {
public:
    using Sink = std::function<void(std::string_view chunk)>;

    explicit JsonWriter(bool colour, Sink sink = nullptr);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void value(const Json& v);
    void flush();
    std::string& text() { return out_; }

private:
    void styled(std::string_view style, std::string_view text);
    void quoted(const std::string& style, std::string_view text);
    void newline(size_t depth);
    void next_item();    // the comma and line break before an element or member
    void place_value();  // next_item(), unless the value follows its key
    void open(char bracket);
    void close(char bracket);
    void write(const Json& v);

    bool colour_;
    Sink sink_;
    // Style sequences are computed once per writer, not per value.
    std::string key_style_;
    std::string string_style_;
    std::string out_;
    std::vector<bool> has_items_;  // one per open container
    bool after_key_ = false;
};

std::string render_json(const nlohmann::ordered_json& value, bool colour);

/// The same text handed to `sink` in chunks of about 64 KiB, so a huge
/// document is printed without ever being held whole.
void render_json(const nlohmann::ordered_json& value, bool colour,
                 const std::function<void(std::string_view chunk)>& sink);

}  // namespace console
