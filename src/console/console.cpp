/*
 * Sends all output through emit, which takes a live display off the screen, writes the text and
 * puts the display back below it. The print methods differ in how they prepare the text first:
 * markup rendered, control characters escaped, or the line taken as it is. Tables and JSON arrive
 * in chunks, each with its own emit. A failed write does not throw; the first errno is kept for
 * write_error().
 */
#include "console/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/json_print.hpp"
#include "console/markup.hpp"
#include "console/text_safety.hpp"

namespace console {

TerminalInfo detect_terminal(std::FILE* out) {
    TerminalInfo info;
    const int fd = fileno(out);
    const char* term = std::getenv("TERM");
    // An unset TERM still counts as a terminal; only "dumb" rules one out.
    info.is_terminal = fd >= 0 && isatty(fd) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty value leaves colour on.
    info.colour = info.is_terminal && (no_colour == nullptr || *no_colour == '\0');
    winsize size{};
    if (info.is_terminal && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) info.width = size.ws_col;
    return info;
}

Console::Console(std::FILE* out) : Console(out, detect_terminal(out)) {}

Console::Console(std::FILE* out, TerminalInfo info) : out_(out), info_(info) {}

// Asked anew on each call, so a resized window is followed; the width stored at construction is
// the fallback.
int Console::width() const {
    if (!info_.is_terminal) return info_.width;
    winsize size{};
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return info_.width;
}

int Console::height() const {
    if (!info_.is_terminal) return 0;
    winsize size{};
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0) return size.ws_row;
    return 0;
}

void Console::emit(const std::string& text) {
    if (live_ != nullptr) live_->erase(out_);
    // Cleared so that an errno left by an earlier call is not reported as this write's reason.
    errno = 0;
    bool written = std::fwrite(text.data(), 1, text.size(), out_) == text.size();
    if (live_ != nullptr) live_->draw(out_);
    // fflush stands first so that it runs even after a short write.
    written = std::fflush(out_) == 0 && written;
    // Kept for the report at exit: the stream's error flag has no reason.
    if (!written && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

void Console::print(std::string_view markup) { emit(render_markup(markup, info_.colour) + "\n"); }

void Console::print_text(std::string_view literal) { emit(escape_controls(literal, true) + "\n"); }

void Console::print_rendered(std::string_view line) { emit(std::string(line) + "\n"); }

// The copy is needed because the other overload uses up the cells.
void Console::print_table(const Table& table) { print_table(Table(table)); }

void Console::print_table(Table&& table) {
    // Piped output keeps whole cells on one line for scripts.
    const size_t limit = info_.is_terminal ? static_cast<size_t>(std::max(width(), 1)) : 0;
    render_table(std::move(table), info_.colour, limit, [this](std::string_view chunk) { emit(std::string(chunk)); });
}

void Console::print_json(const nlohmann::ordered_json& value) {
    write_json([&](JsonWriter& writer) { writer.value(value); });
}

void Console::write_json(const std::function<void(JsonWriter&)>& write) {
    JsonWriter writer(info_.colour, [this](std::string_view chunk) { emit(std::string(chunk)); });
    write(writer);
    // Must precede the final newline, which bypasses the writer's buffer.
    writer.flush();
    emit("\n");
}

void Console::print_trace(std::string_view line) { emit(escape_controls(line) + "\n"); }

Console& console() {
    static Console instance(stdout);
    return instance;
}

}  // namespace console
