#pragma once
// The built binary under a pseudo-terminal of a chosen size, its output fed
// into a terminal emulator (libvterm), so tests can look at what a person
// would see: the final screen, the scrollback, the cursor.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace testing_support {

/// A terminal emulator screen with its scrollback. Resizing re-wraps long
/// lines the way tmux and most terminals do, so a program that erases by
/// counting lines sees the lines it really occupies.
class VirtualTerminal {
public:
    VirtualTerminal(int rows, int cols);
    ~VirtualTerminal();
    VirtualTerminal(const VirtualTerminal&) = delete;
    VirtualTerminal& operator=(const VirtualTerminal&) = delete;

    void feed(std::string_view bytes);
    void resize(int rows, int cols);

    int cols() const { return cols_; }
    /// Screen lines, trailing blanks removed.
    std::vector<std::string> screen() const;
    /// Lines that scrolled off the top, oldest first.
    const std::vector<std::string>& scrollback() const { return scrollback_; }
    /// Scrollback then screen, without the blank lines at the bottom.
    std::vector<std::string> all_lines() const;
    /// Whether any cell on screen has a colour or a style.
    bool any_styled_cell() const;
    bool cursor_visible() const { return cursor_visible_; }

private:
    struct Emulator;
    void open(int rows, int cols);
    std::string line_text(int row) const;

    std::unique_ptr<Emulator> vt_;
    int rows_;
    int cols_;
    std::vector<std::string> scrollback_;
    bool cursor_visible_ = true;
};

/// A child process on the slave side of a pseudo-terminal, the terminal's
/// foreground job, started with SIGINT and SIGTERM at their default action;
/// killed and reaped if still running when this goes.
class PtyProcess {
public:
    PtyProcess(const std::vector<std::string>& args, const RunOptions& options, VirtualTerminal& terminal);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    /// Feeds output to the terminal until `seen` holds for it (true) or the
    /// program ends or a generous guard time passes (false).
    bool pump_until(const std::function<bool(const VirtualTerminal&)>& seen);
    /// Resizes the terminal (re-wrapping what it shows) and then tells the
    /// program, as a terminal window does.
    void resize(int rows, int cols);
    /// Types `keys` on the terminal's keyboard ("\x03" is Ctrl-C: the
    /// terminal sends SIGINT to the program and echoes "^C").
    void type(std::string_view keys);
    /// Feeds everything until the program ends; returns its exit status.
    int finish();
    /// Every byte the program wrote.
    const std::string& raw() const { return raw_; }

private:
    bool pump_once(int timeout_ms);

    VirtualTerminal& terminal_;
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string raw_;
};

struct PtyRun {
    int status = -1;
    std::string raw;
    std::vector<std::string> lines;  // scrollback and screen
    bool cursor_visible = false;
    bool styled = false;
};

/// Runs the binary to the end in a terminal of `cols` columns.
PtyRun run_in_pty(const std::vector<std::string>& args, const RunOptions& options, int cols, int rows = 60);

}  // namespace testing_support
