#pragma once
// The one terminal output object. Everything the commands show goes through
// it; it alone decides about colour and knows whether stdout is a terminal.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console/json_print.hpp"
#include "console/table.hpp"

namespace console {

/// Something drawn below the scrolling output (a progress display). The
/// console erases it before printing a line and draws it again afterwards.
class LiveRegion {
public:
    virtual ~LiveRegion() = default;
    virtual void erase(std::FILE* out) = 0;
    virtual void draw(std::FILE* out) = 0;
};

struct TerminalInfo {
    bool is_terminal = false;  // stdout is a terminal that understands escapes
    bool colour = false;       // ... and colour is wanted (NO_COLOR unset)
    int width = 80;
};

/// Reads isatty, TERM, NO_COLOR and the window size of the given stream.
TerminalInfo detect_terminal(std::FILE* out);

class Console {
public:
    explicit Console(std::FILE* out = stdout);
    Console(std::FILE* out, TerminalInfo info);

    /// Our own message text, markup interpreted.
    void print(std::string_view markup);
    /// Text from the service or the file system: printed literally.
    void print_text(std::string_view literal);
    /// A line rendered by the console's own renderers (styles included,
    /// control characters already escaped): printed as it is.
    void print_rendered(std::string_view line);
    void print_table(const Table& table);
    /// The same, releasing the cells as they are rendered (long listings).
    void print_table(Table&& table);
    void print_json(const nlohmann::ordered_json& value);
    /// A JSON document printed chunk by chunk as `write` builds it.
    void write_json(const std::function<void(JsonWriter&)>& write);
    /// A --debug trace line: plain, never markup, above any live display.
    void print_trace(std::string_view line);

    const TerminalInfo& terminal() const { return info_; }
    int width() const;
    /// The terminal's current number of lines; 0 when unknown or not a terminal.
    int height() const;
    std::FILE* stream() const { return out_; }
    /// The errno of the first write that failed, 0 while none has.
    int write_error() const { return write_error_; }

    /// How often a progress display prints its status lines when the output
    /// is not a terminal (10 s unless set).
    void set_status_interval(std::chrono::seconds interval) { status_interval_ = interval; }
    std::chrono::seconds status_interval() const { return status_interval_; }

    void set_live(LiveRegion* region) { live_ = region; }
    LiveRegion* live() const { return live_; }

private:
    void emit(const std::string& text);

    std::FILE* out_;
    TerminalInfo info_;
    LiveRegion* live_ = nullptr;
    int write_error_ = 0;
    std::chrono::seconds status_interval_{10};
};

/// The program's console, created on first use on standard output.
Console& console();

}  // namespace console
