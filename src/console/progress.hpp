#pragma once
// Live progress display: one row per task with description, bar, transfer
// speed and time remaining. On a terminal it redraws in place (throttled to
// about 10 per second); elsewhere it prints a plain status line per active
// row at most every 10 seconds, and the final state once when stopped.
// Lines printed through the console while it is live appear above it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/console.hpp"

namespace console {

class Progress final : public LiveRegion {
public:
    /// Starts the display on `console`.
    explicit Progress(Console& console);
    /// Stops the display if still live.
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// A new row; `total` absent gives an indeterminate bar. Returns its id.
    /// The description is literal text (file names), never markup.
    int add_task(std::string description, std::optional<int64_t> total, int64_t completed = 0);
    /// Adds `bytes` to the row's completed count. Bytes that did not move
    /// now (parts the service already holds) pass transferred = false, so
    /// they do not inflate the speed.
    void advance(int task, int64_t bytes, bool transferred = true);
    /// Redraws if one is due; call it often (from transfer callbacks), also
    /// when no byte moved, so speed and time remaining stay current.
    void tick();
    /// Draws the final state and leaves the display. Idempotent.
    void stop();

    // LiveRegion
    void erase(std::FILE* out) override;
    void draw(std::FILE* out) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        std::string description;
        std::optional<int64_t> total;
        int64_t completed = 0;
        int64_t start_completed = 0;
        Clock::time_point started;
        Clock::time_point finished_at;
        bool finished = false;
        // Recent samples for the speed estimate.
        std::vector<std::pair<Clock::time_point, int64_t>> samples;
    };

    std::string render_row(const Task& task, int width, bool with_bar) const;
    std::string status_line(const Task& task) const;
    double speed(const Task& task) const;
    void print_plain_status(bool final);

    Console& console_;
    std::vector<Task> tasks_;
    bool live_ = false;
    int drawn_lines_ = 0;
    Clock::time_point last_draw_{};
    Clock::time_point last_plain_{};
};

/// "1.5 MB/s"-style helpers shared with the renderers.
std::string format_bytes(double bytes);
std::string format_duration(double seconds);

}  // namespace console
