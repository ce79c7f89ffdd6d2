#include "console/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "console/markup.hpp"
#include "console/text_safety.hpp"

namespace console {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr auto PLAIN_INTERVAL = std::chrono::seconds(10);
constexpr auto SPEED_WINDOW = std::chrono::seconds(5);

// Cuts text to at most `columns` display columns, marking the cut with "…".
std::string fit(const std::string& text, size_t columns) {
    if (display_width(text) <= columns) return text;
    if (columns == 0) return "";
    std::string out;
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        length = std::min(length, text.size() - i);
        const std::string piece = text.substr(i, length);
        const size_t width = display_width(piece);
        if (used + width + 1 > columns) break;
        out += piece;
        used += width;
        i += length;
    }
    return out + "…";
}

std::string pad_right(const std::string& text, size_t columns) {
    const size_t width = display_width(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

}  // namespace

std::string format_bytes(double bytes) {
    static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    int unit = 0;
    while (std::fabs(bytes) >= 1000.0 && unit < 5) {
        bytes /= 1000.0;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, units[unit]) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string format_duration(double seconds) {
    // Beyond decades the estimate says nothing (a trickle against a huge
    // declared size), and the cast below must stay within range.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 1e9) return "-:--:--";
    const auto total = static_cast<long long>(seconds + 0.5);
    return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

Progress::Progress(Console& console) : console_(console) {
    live_ = true;
    // The cursor stays visible: an interrupted transfer (Ctrl-C) must not
    // leave the user's terminal without one.
    if (console_.terminal().is_terminal) console_.set_live(this);
    last_plain_ = Clock::now();
}

Progress::~Progress() {
    try {
        stop();
    } catch (...) {
    }
}

int Progress::add_task(std::string description, std::optional<int64_t> total, int64_t completed) {
    Task task;
    task.description = escape_controls(description);
    task.total = total;
    task.completed = completed;
    task.start_completed = completed;
    task.started = Clock::now();
    task.samples.emplace_back(task.started, completed);
    tasks_.push_back(std::move(task));
    tick();
    return static_cast<int>(tasks_.size() - 1);
}

void Progress::advance(int id, int64_t bytes, bool transferred) {
    Task& task = tasks_.at(static_cast<size_t>(id));
    task.completed += bytes;
    if (!transferred) {
        for (auto& sample : task.samples) sample.second += bytes;
    }
    const auto now = Clock::now();
    task.samples.emplace_back(now, task.completed);
    while (task.samples.size() > 2 && now - task.samples.front().first > SPEED_WINDOW) {
        task.samples.erase(task.samples.begin());
    }
    if (task.total && task.completed >= *task.total && !task.finished) {
        task.finished = true;
        task.finished_at = now;
        // A finished row leaves the live area as an ordinary line.
        console_.print_text(status_line(task));
        return;
    }
    tick();
}

double Progress::speed(const Task& task) const {
    const auto end = task.finished ? task.finished_at : Clock::now();
    if (task.samples.empty()) return 0.0;
    const auto& first = task.samples.front();
    const double seconds = std::chrono::duration<double>(end - first.first).count();
    if (seconds <= 0.05) return 0.0;
    return static_cast<double>(task.completed - first.second) / seconds;
}

std::string Progress::status_line(const Task& task) const {
    const double rate = speed(task);
    if (!task.total) {
        return fmt::format("{}: {} {}/s", task.description, format_bytes(static_cast<double>(task.completed)),
                           format_bytes(rate));
    }
    const double total = static_cast<double>(*task.total);
    const double percent = total > 0 ? 100.0 * static_cast<double>(task.completed) / total : 100.0;
    const double remaining = rate > 0 ? (total - static_cast<double>(task.completed)) / rate : NAN;
    return fmt::format("{}: {} / {} ({:.0f}%) {}/s ETA {}", task.description,
                       format_bytes(static_cast<double>(task.completed)), format_bytes(total), percent,
                       format_bytes(rate), task.finished ? format_duration(0) : format_duration(remaining));
}

std::string Progress::render_row(const Task& task, int width, bool colour) const {
    const double rate = speed(task);
    std::string stats;
    std::string remaining = "-:--:--";
    if (task.total) {
        const double total = static_cast<double>(*task.total);
        stats = fmt::format("{}/{}", format_bytes(static_cast<double>(task.completed)), format_bytes(total));
        if (rate > 0) remaining = format_duration((total - static_cast<double>(task.completed)) / rate);
    } else {
        stats = format_bytes(static_cast<double>(task.completed));
    }
    const std::string tail = fmt::format(" {} {:>10}/s {}", stats, format_bytes(rate), remaining);
    const size_t tail_width = display_width(tail);
    const size_t usable = width > 1 ? static_cast<size_t>(width - 1) : 1;
    const size_t description_width = std::min<size_t>(std::max<size_t>(usable / 3, 10), 40);
    size_t bar_width = usable > description_width + tail_width + 1 ? usable - description_width - tail_width - 1 : 0;
    bar_width = std::min<size_t>(bar_width, 40);

    std::string bar;
    if (bar_width > 0) {
        if (task.total && *task.total > 0) {
            const double fraction =
                std::clamp(static_cast<double>(task.completed) / static_cast<double>(*task.total), 0.0, 1.0);
            const size_t filled = static_cast<size_t>(fraction * static_cast<double>(bar_width));
            std::string done, rest;
            for (size_t i = 0; i < filled; ++i) done += "━";
            for (size_t i = filled; i < bar_width; ++i) rest += "━";
            bar = colour ? ansi_for_style("magenta") + done + std::string(ANSI_RESET) + ansi_for_style("dim") + rest +
                               std::string(ANSI_RESET)
                         : done + rest;
        } else {
            // Indeterminate: a short pulse that moves with time.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
            const size_t at = static_cast<size_t>(ms.count() / 100) % bar_width;
            for (size_t i = 0; i < bar_width; ++i) bar += (i >= at && i < at + 5) ? "━" : " ";
            if (colour) bar = ansi_for_style("magenta") + bar + std::string(ANSI_RESET);
        }
    }
    const std::string description = pad_right(fit(task.description, description_width), description_width);
    return fit(description, usable) + " " + bar + tail;
}

void Progress::erase(std::FILE* out) {
    std::string frame;
    for (int i = 0; i < drawn_lines_; ++i) frame += "\x1b[1A\x1b[2K";
    frame += "\r";
    std::fputs(frame.c_str(), out);
    drawn_lines_ = 0;
}

void Progress::draw(std::FILE* out) {
    if (!live_) return;
    const int width = console_.width();
    std::string frame;
    int lines = 0;
    for (const Task& task : tasks_) {
        if (task.finished) continue;
        frame += render_row(task, width, console_.terminal().colour) + "\n";
        ++lines;
    }
    std::fputs(frame.c_str(), out);
    drawn_lines_ = lines;
    last_draw_ = Clock::now();
}

void Progress::tick() {
    if (!live_) return;
    const auto now = Clock::now();
    if (console_.terminal().is_terminal) {
        if (now - last_draw_ < REDRAW_INTERVAL) return;
        // One write per frame: erase and redraw together, so nothing flickers.
        std::string frame;
        for (int i = 0; i < drawn_lines_; ++i) frame += "\x1b[1A\x1b[2K";
        std::fputs(frame.c_str(), console_.stream());
        drawn_lines_ = 0;
        draw(console_.stream());
        std::fflush(console_.stream());
    } else if (now - last_plain_ >= PLAIN_INTERVAL) {
        print_plain_status(false);
    }
}

void Progress::print_plain_status(bool final) {
    last_plain_ = Clock::now();
    for (const Task& task : tasks_) {
        if (task.finished) continue;
        console_.print_text(status_line(task));
    }
    (void)final;
}

void Progress::stop() {
    if (!live_) return;
    if (console_.terminal().is_terminal) {
        console_.set_live(nullptr);
        erase(console_.stream());
        live_ = false;
        // The final state of unfinished rows stays on screen.
        for (const Task& task : tasks_) {
            if (!task.finished) console_.print_text(status_line(task));
        }
        std::fflush(console_.stream());
    } else {
        live_ = false;
        for (const Task& task : tasks_) {
            if (!task.finished) console_.print_text(status_line(task));
        }
    }
}

}  // namespace console
