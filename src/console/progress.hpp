#pragma once
// Live progress display: one row per task with description, bar, size,
// transfer speed and time, and on a terminal, for several files, a total
// row under them. On a terminal it redraws in place (throttled to
// about 10 per second) and every row fits the terminal's current width;
// elsewhere it prints a plain status line per active row at most once per
// the console's status interval (10 seconds unless set), and each row's
// final state once. Lines printed through the
// console while it is live appear above it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/console.hpp"

namespace console {

/// What one row shows, before it is fitted to a width.
struct RowCells {
    std::string description;          // literal, control characters escaped
    std::optional<double> fraction;   // absent: indeterminate bar
    std::string size;                 // "12.5 MB/300 MB"
    std::string speed;                // "1.2 MB/s", may be empty
    std::string time;                 // "ETA 0:00:12", "in 0:00:03", may be empty
    bool bar = true;                  // false: a row of figures only (the total)
};

/// One row in at most `columns` display columns. When space runs short the
/// time goes first, then the speed, then the bar; a long description loses
/// its middle. `description_column` aligns the bars of several rows;
/// `pulse` moves an indeterminate bar.
std::string layout_row(const RowCells& row, size_t columns, size_t description_column, bool colour,
                       size_t pulse = 0);

/// How many screen lines text of these clusters takes on a terminal of
/// `width` columns that wraps (or re-wraps after a resize) long lines.
size_t screen_lines(std::string_view plain_text, size_t width);

class Progress final : public LiveRegion {
public:
    /// Whether rows stay as printed lines when done (transfers), or leave
    /// nothing behind (a phase such as hashing, shown only while it runs).
    enum class Finished { Kept, Cleared };

    /// Starts the display on `console`.
    explicit Progress(Console& console, Finished finished = Finished::Kept);

    /// For several transfers at once: what the display leaves behind (rows'
    /// final states, lines given to add_line or as a row's heading) comes
    /// out in the order it was added, as if the transfers had run one after
    /// the other. A row that is done before the ones above it stays live,
    /// full, until they are done too. Call before the first row.
    void keep_listed_order() { listed_order_ = true; }
    /// On a terminal, when `files` is more than one: a live row under the
    /// others for all of them together, the files done of `files`, the bytes
    /// done of `bytes` (the listed sizes; nullopt when one is not listed),
    /// the speed and the time left. Files done are rows that completed or
    /// ended. It leaves nothing behind when the display stops; elsewhere it
    /// shows nothing. Call before the first row.
    void show_total(int files, std::optional<int64_t> bytes);
    /// Stops the display if still live.
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// A new row; `total` absent gives an indeterminate bar. Returns its id.
    /// The description is literal text (file names), never markup.
    int add_task(std::string description, std::optional<int64_t> total, int64_t completed = 0);
    /// The same, with a line (markup) printed just above the row's final
    /// state: at once, unless keep_listed_order() holds it back until every
    /// earlier row and line has come out.
    int add_task(std::string description, std::optional<int64_t> total, int64_t completed, std::string heading);
    /// A line (markup) printed in its place in the listed order.
    void add_line(std::string line);
    /// The work of a row without a total has ended: in listed order the
    /// rows after it may come out (it stays live, as it never completes).
    void end_task(int task);
    /// The row's work stopped short (a failure): its final state comes out
    /// now, or in listed order in its place, before the rows after it.
    void stop_task(int task);
    /// Adds `bytes` to the row's completed count. Bytes that did not move
    /// now (parts the service already holds) pass transferred = false, so
    /// they do not inflate the speed.
    void advance(int task_id, int64_t bytes, bool transferred = true);
    /// What a row waits for ("retry 2/5 in 4 s: connection reset"): on a
    /// terminal the row shows it in place of its time until bytes move
    /// again; elsewhere it is printed at once as "<description>: <text>".
    /// Literal text, never markup.
    void note(int task_id, std::string text);
    /// A new description for a row (a phase that moves from file to file).
    void describe(int task_id, std::string description);
    /// Where the display reads the time (tests move a clock of their own);
    /// the plain status lines count their interval from this moment.
    void set_clock(std::function<std::chrono::steady_clock::time_point()> now);
    /// Redraws if one is due; call it often (from transfer callbacks), also
    /// when no byte moved, so speed and time remaining stay current.
    void tick();
    /// Draws the final state and leaves the display. Idempotent.
    void stop();
    /// Leaves the display without a trace: a phase whose rows are not part
    /// of the printed output. Idempotent.
    void discard();

    // LiveRegion
    void erase(std::FILE* out) override;
    void draw(std::FILE* out) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        /// A transfer's row, or a line given to add_line (nothing but its
        /// heading, printed in its place).
        enum class Kind { Row, Line };
        /// What the row's owner said of its work.
        enum class Work {
            Running,
            Ended,    // end_task: no more bytes will come
            Stopped,  // stop_task: ended short, printed in its place
        };
        /// Its final state: still to come out, or printed.
        enum class Final { Pending, Printed };

        Kind kind = Kind::Row;
        std::string description;
        std::optional<int64_t> total;
        int64_t completed = 0;
        int64_t start_completed = 0;
        int64_t held = 0;  // bytes counted without moving
        Clock::time_point started;
        std::optional<Clock::time_point> filled_at;  // when `completed` reached `total`
        Work work = Work::Running;
        Final final_state = Final::Pending;
        std::optional<std::string> heading;  // not printed yet
        std::string note;  // what the row waits for, until bytes move again
        // Recent samples for the running speed.
        std::vector<std::pair<Clock::time_point, int64_t>> samples;

        bool filled() const { return filled_at.has_value(); }
        /// Nothing more comes of it: in listed order the entries after it may come out.
        bool over() const { return kind == Kind::Line || filled() || work != Work::Running; }
    };

    RowCells cells(const Task& task) const;
    RowCells total_cells() const;
    /// Counts `bytes` on a row's figures (and the total's).
    static void count_bytes(Task& task, int64_t bytes, bool transferred, Clock::time_point now);
    std::string status_line(const Task& task) const;
    std::optional<double> speed(const Task& task) const;
    size_t description_column() const;
    std::string erase_sequence();
    void print_final(Task& task);
    /// In listed order: prints what every row at the front has left behind.
    void release();

    Console& console_;
    Finished finished_rows_;
    std::vector<Task> tasks_;
    size_t widest_description_ = 1;  // aligns the bars of all rows
    bool live_ = false;
    bool listed_order_ = false;
    size_t released_ = 0;  // rows before this one have come out in order
    std::vector<std::string> drawn_rows_;  // plain text of the rows on screen
    std::unique_ptr<Task> total_;  // the row for all files, when shown
    int total_files_ = 0;
    std::function<Clock::time_point()> now_ = Clock::now;
    Clock::time_point last_draw_{};
    Clock::time_point last_plain_{};
};

/// "1:02:05"; "-:--:--" when unknown or beyond decades.
std::string format_duration(double seconds);

}  // namespace console
