/*
 * Turns byte counts reported by transfers into rows of text and keeps them current on screen.
 * Calls such as advance() and note() change a Task and then usually reach tick(), which on a
 * terminal erases the old frame and draws a new one, and elsewhere prints status lines now and
 * then. On the way to a live row, cells() turns a Task into texts and layout_row() fits them to
 * the width. draw() and erase_sequence() share drawn_rows_, the record of what is on screen. In
 * listed order, release() decides when a row's final state may be printed.
 */
#include "console/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "console/markup.hpp"
#include "console/size_text.hpp"
#include "console/text_layout.hpp"
#include "console/text_safety.hpp"

namespace console {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// The running speed is measured over this recent window, so a stall shows.
constexpr auto SPEED_WINDOW = std::chrono::seconds(3);
// A window shorter than this says nothing yet about the speed.
constexpr auto SPEED_MIN_SPAN = std::chrono::milliseconds(200);

// BAR_MIN is what layout_row() reserves when it decides whether a bar fits; room the description
// leaves over widens the bar up to BAR_MAX.
constexpr size_t BAR_MIN = 10;
constexpr size_t BAR_MAX = 40;
// A longer description may be cut to this width before the time, speed or bar is given up for it;
// a shorter one claims just its own width.
constexpr size_t DESCRIPTION_MIN = 20;

// Done and remaining cells differ in shape, not only in colour.
constexpr std::string_view DONE_CELL = "━";
constexpr std::string_view REST_CELL = "╌";

std::string repeat(std::string_view text, size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Empty text gets no style sequences, so a bar at 0% carries no empty "done" segment.
std::string styled(const std::string& text, std::string_view style, bool colour) {
    if (!colour || text.empty()) return text;
    return ansi_for_style(style) + text + std::string(ANSI_RESET);
}

// The width must not be 0, because the pulse is taken modulo it; layout_row() passes at least
// BAR_MIN.
std::string render_bar(std::optional<double> fraction, size_t width, bool colour, size_t pulse) {
    if (fraction) {
        const double clamped = std::clamp(*fraction, 0.0, 1.0);
        // Truncated, so the bar does not look full early: 0.99 of 40 cells is 39.6 and fills 39.
        const auto done = static_cast<size_t>(clamped * static_cast<double>(width));
        return styled(repeat(DONE_CELL, done), "magenta", colour) +
               styled(repeat(REST_CELL, width - done), "dim", colour);
    }
    // Indeterminate: a short segment that travels along the bar.
    const size_t at = pulse % width;
    // The segment shrinks at the right edge so that the bar keeps its width: with width 10 and
    // pulse 8 it starts at cell 8 and is 2 long, with nothing after it.
    const size_t length = std::min<size_t>(5, width - at);
    return styled(repeat(REST_CELL, at), "dim", colour) + styled(repeat(DONE_CELL, length), "magenta", colour) +
           styled(repeat(REST_CELL, width - at - length), "dim", colour);
}

// "--" means not known yet, while a stalled transfer has a known speed that falls towards 0 B/s.
std::string speed_text(std::optional<double> rate) { return rate ? size_text(*rate) + "/s" : "--"; }

}  // namespace

std::string format_duration(double seconds) {
    // Beyond decades the estimate says nothing (a trickle against a huge
    // declared size), and the cast below must stay within range.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 1e9) return "-:--:--";
    // Rounded to the nearest second before it is split, so that 59.6 gives 0:01:00 and not
    // 0:00:60.
    const auto total = static_cast<long long>(seconds + 0.5);
    return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

std::string layout_row(const RowCells& row, size_t columns, size_t description_column, bool colour, size_t pulse) {
    const size_t description_width = display_width(row.description);
    description_column = std::max<size_t>(description_column, 1);
    const size_t wanted_description = std::min(description_column, std::max<size_t>(description_width, 1));
    // The width the loop below defends: a 12-column description needs 12, a 60-column one in a
    // 60-column layout needs 20.
    const size_t description_min = std::min(wanted_description, DESCRIPTION_MIN);

    // The order matters: columns are dropped from the back and the first is never dropped, so the
    // size outlasts the speed and the time.
    std::vector<std::string> tail{row.size};
    // Right-aligned in 10 columns, so the time after it does not shift as the speed gains or loses
    // digits.
    if (!row.speed.empty()) tail.push_back(fmt::format("{:>10}", row.speed));
    if (!row.time.empty()) tail.push_back(row.time);
    const auto tail_width = [&tail] {
        size_t width = 0;
        for (const auto& part : tail) width += 1 + display_width(part);
        return width;
    };

    // Drop columns from the end (time, then speed), then the bar, until the
    // description keeps a useful width.
    bool bar = row.bar;
    // For example, 60 columns, a description of 30, and size, speed and time of 12, 10 and 11: 20
    // + 36 + 11 = 67 is too wide, so the time goes and 20 + 24 + 11 = 55 fits. The fixed part is
    // then 35, the description gets the other 25 and the bar its 10, which makes 60.
    while (description_min + tail_width() + (bar ? 1 + BAR_MIN : 0) > columns) {
        if (tail.size() > 1) {
            tail.pop_back();
        } else if (bar) {
            bar = false;
        } else {
            break;
        }
    }

    std::string tail_text;
    for (const auto& part : tail) {
        tail_text += ' ';
        tail_text += part;
    }
    const size_t fixed = display_width(tail_text) + (bar ? 1 + BAR_MIN : 0);
    // This check also keeps the unsigned subtraction below from wrapping around.
    if (fixed + 1 > columns) {
        // Not even the size and one column of description fit.
        return elide_middle(row.description, columns);
    }
    const size_t room = columns - fixed;
    const size_t description = std::min(description_column, room);
    std::string out = pad_to_width(elide_middle(row.description, description), description);
    if (bar) {
        // BAR_MIN is already part of the fixed width, so it is added back: with room 45 and a
        // description column of 20 the bar gets 35 cells.
        const size_t bar_width = std::min(BAR_MAX, BAR_MIN + room - description);
        out += ' ';
        out += render_bar(row.fraction, bar_width, colour, pulse);
    }
    return out + tail_text;
}

// Text that exactly fills the width takes one line, and so does empty text; 100 single-width
// clusters at width 40 take 3. A wide cluster that would cross the edge moves whole to the next
// line.
size_t screen_lines(std::string_view plain_text, size_t width) {
    if (width == 0) return 1;
    size_t lines = 1;
    size_t column = 0;
    for (const Cluster& c : clusters(plain_text)) {
        if (column + c.width > width) {
            ++lines;
            column = 0;
        }
        column += c.width;
    }
    return lines;
}

Progress::Progress(Console& console, Finished finished) : console_(console), finished_rows_(finished) {
    live_ = true;
    // The cursor stays visible: an interrupted transfer (Ctrl-C) must not
    // leave the user's terminal without one.
    if (console_.terminal().is_terminal) console_.set_live(this);
    // The first plain status line is due one full interval from here, not at the first tick().
    last_plain_ = now_();
}

void Progress::show_total(int files, std::optional<int64_t> bytes) {
    if (!console_.terminal().is_terminal || files < 2) return;
    total_files_ = files;
    // The total is kept outside tasks_, so it has no id and release() and the status lines pass it
    // by. Off a terminal it stays null, which switches off the code that tests total_.
    total_ = std::make_unique<Task>();
    total_->total = bytes;
    total_->started = now_();
    // speed() reads the front sample without checking, so there must be one from the start.
    total_->samples.emplace_back(total_->started, 0);
}

// Belongs before show_total() and the first row: start times and samples already taken come from
// the previous clock and cannot be compared with the new one.
void Progress::set_clock(std::function<Clock::time_point()> now) {
    now_ = std::move(now);
    last_plain_ = now_();
}

Progress::~Progress() {
    try {
        if (finished_rows_ == Finished::Cleared) discard();
        // After discard() this does nothing, as the display is no longer live. Printing may throw,
        // and an exception must not leave the destructor.
        stop();
    } catch (...) {
    }
}

// The id is the row's index in tasks_, so entries are never removed, merely marked as printed.
int Progress::add_task(std::string description, std::optional<int64_t> total, int64_t completed) {
    Task task;
    task.description = escape_controls(description);
    task.total = total;
    task.completed = completed;
    // Bytes present at the start fill the bar but stay out of the speed: a row added with 30 of
    // 100 starts at 30% and its average counts from 30.
    task.start_completed = completed;
    task.started = now_();
    task.samples.emplace_back(task.started, completed);
    // Measured after escaping, since the escaped text is what gets drawn.
    widest_description_ = std::max(widest_description_, display_width(task.description));
    tasks_.push_back(std::move(task));
    if (total_) count_bytes(*total_, completed, false, now_());
    // A new row shows at once, not at the next due redraw.
    last_draw_ = {};
    tick();
    return static_cast<int>(tasks_.size() - 1);
}

int Progress::add_task(std::string description, std::optional<int64_t> total, int64_t completed,
                       std::string heading) {
    if (!listed_order_) {
        console_.print(heading);
        return add_task(std::move(description), total, completed);
    }
    const int id = add_task(std::move(description), total, completed);
    tasks_.back().heading = std::move(heading);
    // If the rows before it are already over, the heading comes out now; otherwise it waits in the
    // task.
    release();
    return id;
}

void Progress::add_line(std::string line) {
    if (!listed_order_) {
        console_.print(line);
        return;
    }
    Task task;
    task.kind = Task::Kind::Line;
    // Marked as printed from the start, so draw() and stop() do not treat it as a row; its text
    // travels in the heading, which release() or stop() prints.
    task.final_state = Task::Final::Printed;
    task.heading = std::move(line);
    tasks_.push_back(std::move(task));
    release();
}

void Progress::end_task(int task_id) {
    Task& task = tasks_.at(static_cast<size_t>(task_id));
    // A row that was stopped stays stopped, so a later end_task() cannot take away its final line
    // in release().
    if (task.work == Task::Work::Running) task.work = Task::Work::Ended;
    if (listed_order_) release();
}

void Progress::stop_task(int task_id) {
    Task& task = tasks_.at(static_cast<size_t>(task_id));
    task.note.clear();
    task.work = Task::Work::Stopped;
    if (listed_order_) {
        release();
        tick();
    } else if (finished_rows_ == Finished::Kept && task.final_state == Task::Final::Pending) {
        print_final(task);
    }
}

// Walks from the first entry not yet released and stops at one still running. If row 0 runs and
// row 1 is full, nothing of row 1 comes out; once row 0 fills, both are printed in order and
// released_ becomes 2. Calling it again is harmless, as headings are reset and final states marked
// once printed.
void Progress::release() {
    while (released_ < tasks_.size()) {
        Task& task = tasks_[released_];
        if (task.heading) {
            console_.print(*task.heading);
            task.heading.reset();
        }
        if (task.kind == Task::Kind::Row && (task.filled() || task.work == Task::Work::Stopped) &&
            task.final_state == Task::Final::Pending && finished_rows_ == Finished::Kept) {
            print_final(task);
        }
        // An ended row without a total is passed here unprinted: it stays live, and its final
        // state comes out in stop().
        if (!task.over()) return;
        ++released_;
    }
}

void Progress::describe(int task_id, std::string description) {
    Task& task = tasks_.at(static_cast<size_t>(task_id));
    task.description = escape_controls(description);
    // The column only grows, so the bars do not jump back when a shorter description follows.
    widest_description_ = std::max(widest_description_, display_width(task.description));
    tick();
}

void Progress::note(int task_id, std::string text) {
    Task& task = tasks_.at(static_cast<size_t>(task_id));
    // Printed and not stored, so later status lines do not repeat it.
    if (!console_.terminal().is_terminal) {
        console_.print_text(escape_controls(task.description + ": " + text));
        return;
    }
    task.note = escape_controls(text);
    last_draw_ = {};  // shows at once
    tick();
}

// Bytes that did not move raise the older samples as well, which leaves the differences between
// them unchanged. With samples of 100 at 0 s and 200 at 1 s, 500 held bytes make them 600 and 700,
// and the speed still reads 100 per second.
void Progress::count_bytes(Task& task, int64_t bytes, bool transferred, Clock::time_point now) {
    task.completed += bytes;
    if (!transferred) {
        task.held += bytes;
        for (auto& sample : task.samples) sample.second += bytes;
    }
    task.samples.emplace_back(now, task.completed);
    // The oldest sample goes only when the next one is also outside the window, so the front one
    // still spans it. With samples at 0, 2, 4 and 6 s and now = 6, the one at 0 goes and the one
    // at 2 stays, because 4 is within 3 s.
    while (task.samples.size() > 2 && now - task.samples[1].first > SPEED_WINDOW) {
        task.samples.erase(task.samples.begin());
    }
}

void Progress::advance(int task_id, int64_t bytes, bool transferred) {
    Task& task = tasks_.at(static_cast<size_t>(task_id));
    if (transferred && bytes > 0) task.note.clear();
    const auto now = now_();
    count_bytes(task, bytes, transferred, now);
    if (total_) count_bytes(*total_, bytes, transferred, now);
    // The filled() test makes completion happen once; bytes reported after it still count but do
    // not print the row again.
    if (task.total && task.completed >= *task.total && !task.filled()) {
        task.filled_at = now;
        // A finished row leaves the live area as an ordinary line.
        if (listed_order_) {
            release();
            tick();
        } else if (finished_rows_ == Finished::Kept) {
            print_final(task);
        } else {
            tick();
        }
        return;
    }
    tick();
}

std::optional<double> Progress::speed(const Task& task) const {
    if (task.filled_at) {
        // The average over the whole transfer, however short it was.
        const double seconds = std::chrono::duration<double>(*task.filled_at - task.started).count();
        // For a row that began at 30, was credited 20 held bytes and completed at 100, 50 bytes
        // moved; over 5 s that is 10 per second.
        const auto moved = static_cast<double>(task.completed - task.start_completed - task.held);
        if (moved <= 0) return 0.0;
        if (seconds <= 0) return std::nullopt;
        return moved / seconds;
    }
    const auto now = now_();
    const auto& first = task.samples.front();
    if (now - first.first < SPEED_MIN_SPAN) return std::nullopt;
    // Measured up to now and not to the latest sample, so the speed sinks while nothing arrives: 6
    // MB since the front sample reads 2 MB/s after 3 s and 1 MB/s after 6 s.
    const double seconds = std::chrono::duration<double>(now - first.first).count();
    return static_cast<double>(task.completed - first.second) / seconds;
}

RowCells Progress::cells(const Task& task) const {
    RowCells row;
    row.description = task.description;
    const std::optional<double> rate = speed(task);
    row.speed = speed_text(rate);
    const auto done = static_cast<double>(task.completed);
    if (task.total) {
        const auto total = static_cast<double>(*task.total);
        // An empty file counts as complete, which also avoids dividing by zero.
        row.fraction = total > 0 ? done / total : 1.0;
        row.size = size_text(done) + "/" + size_text(total);
    } else {
        row.size = size_text(done);
    }
    if (task.filled_at) {
        row.time = "in " + format_duration(std::chrono::duration<double>(*task.filled_at - task.started).count());
    } else if (!task.note.empty()) {
        // A waiting row gives up its speed column, which leaves more room for the note.
        row.speed.clear();
        row.time = task.note;
    } else if (task.total) {
        const double left = static_cast<double>(*task.total - task.completed);
        // NAN makes format_duration() print dashes when the speed is unknown or zero; 200 bytes
        // left at 50 per second give "ETA 0:00:04".
        row.time = "ETA " + format_duration(rate && *rate > 0 ? left / *rate : NAN);
    }
    return row;
}

// "总计 / Total 3/12" with the figures of a row, without a bar: the bars
// stay the files'. The speed is the recent one until every file is done.
RowCells Progress::total_cells() const {
    int done = 0;
    for (const Task& task : tasks_) {
        // A row stopped before it filled is not counted as done, and neither are plain lines.
        if (task.kind == Task::Kind::Row && (task.filled() || task.work == Task::Work::Ended)) ++done;
    }
    RowCells row = cells(*total_);
    row.description = fmt::format("总计 / Total {}/{}", done, total_files_);
    row.bar = false;
    return row;
}

std::string Progress::status_line(const Task& task) const {
    const std::optional<double> rate = speed(task);
    const auto done = static_cast<double>(task.completed);
    if (!task.total) return fmt::format("{}: {} {}", task.description, size_text(done), speed_text(rate));
    const auto total = static_cast<double>(*task.total);
    const double percent = total > 0 ? 100.0 * done / total : 100.0;
    const RowCells row = cells(task);
    // Rounded down, so 299 of 300 reads 99% and 100% appears only once the bytes are there.
    return fmt::format("{}: {} / {} ({:.0f}%) {} {}", task.description, size_text(done), size_text(total),
                       std::floor(percent), speed_text(rate), row.time);
}

size_t Progress::description_column() const { return widest_description_; }

void Progress::print_final(Task& task) {
    // Marked before printing, so that a draw() during the print already leaves the row out and it
    // does not show twice.
    task.final_state = Task::Final::Printed;
    if (!console_.terminal().is_terminal) {
        console_.print_text(status_line(task));
        return;
    }
    // One column stays free, because a row that fills the last one can wrap on some terminals.
    const size_t columns = static_cast<size_t>(std::max(console_.width() - 1, 1));
    console_.print_rendered(layout_row(cells(task), columns, description_column(), console_.terminal().colour));
}

std::string Progress::erase_sequence() {
    // What was drawn may take more lines now than when it was drawn: a
    // terminal made narrower re-wraps long lines.
    const auto width = static_cast<size_t>(std::max(console_.width(), 1));
    size_t lines = 0;
    for (const std::string& row : drawn_rows_) lines += screen_lines(row, width);
    // Forgetting the rows makes a second erase do nothing, instead of eating into the ordinary
    // output above.
    drawn_rows_.clear();
    // Moves up to the first drawn row, back to column one, and clears to the end of the screen. It
    // relies on the cursor standing just below the frame, where draw() leaves it. Zero lines must
    // give no sequence, as terminals take a count of 0 as 1.
    return lines == 0 ? std::string() : fmt::format("\x1b[{}A\r\x1b[J", lines);
}

void Progress::erase(std::FILE* out) {
    const std::string sequence = erase_sequence();
    std::fputs(sequence.c_str(), out);
}

void Progress::draw(std::FILE* out) {
    if (!live_) return;
    const size_t columns = static_cast<size_t>(std::max(console_.width() - 1, 1));
    const size_t description = description_column();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch());
    // Taken from the clock, so the segment moves one cell per 100 ms however often rows are
    // redrawn.
    const auto pulse = static_cast<size_t>(ms.count() / 100);
    std::vector<const Task*> shown;
    for (const Task& task : tasks_) {
        const bool gone = task.final_state == Task::Final::Printed ||
                          (task.filled() && finished_rows_ == Finished::Cleared);
        if (gone) continue;
        shown.push_back(&task);
    }
    // The live rows never take more lines than the terminal has (one is
    // left for the cursor): the rest are summed up in one line.
    const int height = console_.height();
    const int room = height - (total_ ? 1 : 0);  // the total takes a line of its own
    size_t hidden = 0;
    // With height 24 and a total, room is 23 and up to 22 rows fit. For 25 rows, 21 are kept and 4
    // summed up: 21 + 1 + 1 lines, and the last is left for the cursor. A height of 1 or less
    // turns the limit off.
    if (height > 1 && shown.size() > static_cast<size_t>(std::max(room - 1, 0))) {
        const size_t kept = static_cast<size_t>(std::max(room - 2, 0));
        hidden = shown.size() - kept;
        shown.resize(kept);
    }
    std::string frame;
    for (const Task* task : shown) {
        const RowCells row = cells(*task);
        frame += layout_row(row, columns, description, console_.terminal().colour, pulse) + "\n";
        // Kept without colour, since erase_sequence() measures columns and style sequences take
        // none.
        drawn_rows_.push_back(layout_row(row, columns, description, false, pulse));
    }
    if (hidden > 0) {
        const std::string more = elide_middle(fmt::format("… +{} / 另有 {} 项", hidden, hidden), columns);
        frame += styled(more, "dim", console_.terminal().colour) + "\n";
        drawn_rows_.push_back(more);
    }
    if (total_) {
        // Its words are not cut to the file names' column while there is room.
        const RowCells row = total_cells();
        const size_t words = std::max(description, display_width(row.description));
        frame += layout_row(row, columns, words, console_.terminal().colour) + "\n";
        drawn_rows_.push_back(layout_row(row, columns, words, false));
    }
    std::fputs(frame.c_str(), out);
    // Set here and not in tick(), so a draw() called from elsewhere also delays the next redraw.
    last_draw_ = now_();
}

void Progress::tick() {
    if (!live_) return;
    const auto now = now_();
    if (console_.terminal().is_terminal) {
        if (now - last_draw_ < REDRAW_INTERVAL) return;
        // One flush per frame: the erase and the redraw reach the terminal
        // together, so nothing flickers.
        erase(console_.stream());
        draw(console_.stream());
        std::fflush(console_.stream());
    } else if (now - last_plain_ >= console_.status_interval()) {
        last_plain_ = now;
        for (const Task& task : tasks_) {
            if (task.kind == Task::Kind::Row && !task.filled()) console_.print_text(status_line(task));
        }
    }
}

void Progress::stop() {
    if (!live_) return;
    // Must come first: it takes the live rows off the screen, so the final lines print as ordinary
    // output with no frame redrawn between them.
    discard();
    // The final state of unfinished rows stays on screen (in listed order,
    // with the lines held back for them).
    if (finished_rows_ == Finished::Kept) {
        for (Task& task : tasks_) {
            if (task.heading) {
                console_.print(*task.heading);
                task.heading.reset();
            }
            if (task.final_state == Task::Final::Pending) print_final(task);
        }
    }
    // Whatever is added after this is at the front at once, so release() does not hold it back.
    released_ = tasks_.size();
    std::fflush(console_.stream());
}

void Progress::discard() {
    if (!live_) return;
    if (console_.terminal().is_terminal) {
        // The console lets go of this object first, so it keeps no pointer to a display that may
        // be about to be destroyed.
        console_.set_live(nullptr);
        erase(console_.stream());
        std::fflush(console_.stream());
    }
    live_ = false;
}

}  // namespace console
