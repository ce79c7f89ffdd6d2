/*
 * Runs the built binary on a pseudo-terminal and shows its output to a libvterm emulator.
 * PtyProcess reads the master side in pump_once, which keeps the raw bytes and feeds the same
 * bytes to the VirtualTerminal; the emulator's callbacks in turn fill the scrollback and track
 * cursor visibility. Output moves only while a pump, resize or finish call is running, so a test
 * has to pump before it looks at the screen. The terminal is held by reference and must outlive
 * the process object.
 */
#include "support/pty_terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <vterm.h>

extern char** environ;

namespace testing_support {
namespace {

// Long enough for any test's program to finish; only a hang reaches it.
constexpr auto GUARD = std::chrono::seconds(30);

// Encodes one code point as one to four UTF-8 bytes, the lead byte carrying the top bits and each
// later byte six more. U+4E2D, for example, becomes E4 B8 AD.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string cells_text(const VTermScreenCell* cells, int count) {
    std::string out;
    for (int i = 0; i < count;) {
        const VTermScreenCell& cell = cells[i];
        // A cell that was never written holds no character, but still takes a column, so text
        // further right keeps its place.
        if (cell.chars[0] == 0) {
            out += ' ';
        } else {
            // One cell may hold a base character followed by combining marks; the list ends at the
            // first zero or at the array's end.
            for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) append_utf8(out, cell.chars[k]);
        }
        // A double-width character in column 0 moves on to column 2, skipping the cell it also
        // covers. The fallback of 1 keeps the loop advancing.
        i += cell.width > 0 ? cell.width : 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool styled(const VTermScreenCell& cell) {
    return cell.attrs.bold || cell.attrs.italic || cell.attrs.underline || cell.attrs.reverse ||
           !VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) || !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

// TERM is added only when the test did not set its own, so a test can still choose another
// terminal type.
std::vector<std::string> terminal_environment(const RunOptions& options) {
    std::vector<std::string> env = child_environment(options);
    if (options.env.count("TERM") == 0) env.emplace_back("TERM=xterm-256color");
    return env;
}

}  // namespace

// Owns the libvterm instance; the screen belongs to that instance and is released with it. The
// callbacks live here because libvterm keeps a pointer to them, and the heap object keeps its
// address when the unique_ptr is moved.
struct VirtualTerminal::Emulator {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    VTermScreenCallbacks callbacks{};
    ~Emulator() {
        if (vt != nullptr) vterm_free(vt);
    }
};

VirtualTerminal::VirtualTerminal(int rows, int cols) : rows_(rows), cols_(cols) { open(rows, cols); }

VirtualTerminal::~VirtualTerminal() = default;

// Builds a fresh emulator and then replaces the old one, which is freed by the assignment. The
// scrollback is left alone, so lines collected before a resize remain.
void VirtualTerminal::open(int rows, int cols) {
    auto emulator = std::make_unique<Emulator>();
    emulator->vt = vterm_new(rows, cols);
    vterm_set_utf8(emulator->vt, 1);
    emulator->screen = vterm_obtain_screen(emulator->vt);
    // libvterm takes plain function pointers, so the lambdas capture nothing and find the terminal
    // through the user pointer. That pointer is `this`, which is why the object must stay at one
    // address.
    emulator->callbacks.sb_pushline = [](int count, const VTermScreenCell* cells, void* user) {
        static_cast<VirtualTerminal*>(user)->scrollback_.push_back(cells_text(cells, count));
        return 1;
    };
    emulator->callbacks.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<VirtualTerminal*>(user)->cursor_visible_ = value->boolean;
        return 1;
    };
    vterm_screen_set_callbacks(emulator->screen, &emulator->callbacks, this);
    // The reset comes after the callbacks are registered and puts the screen into a defined state
    // before it is first written or read.
    vterm_screen_reset(emulator->screen, 1);
    vt_ = std::move(emulator);
    rows_ = rows;
    cols_ = cols;
}

void VirtualTerminal::feed(std::string_view bytes) { vterm_input_write(vt_->vt, bytes.data(), bytes.size()); }

std::string VirtualTerminal::line_text(int row) const {
    std::vector<VTermScreenCell> cells(static_cast<size_t>(cols_));
    for (int col = 0; col < cols_; ++col) vterm_screen_get_cell(vt_->screen, VTermPos{row, col}, &cells[col]);
    return cells_text(cells.data(), cols_);
}

// A 100-column line replayed at 80 columns takes two rows, and rows pushed off the top join the
// existing scrollback. Only text is replayed, so cells written before the resize come back without
// their colours and styles.
void VirtualTerminal::resize(int rows, int cols) {
    // Lines up to the cursor are written again into a terminal of the new
    // size, which wraps the long ones; what was below the cursor is blank
    // in every use here.
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_->vt), &cursor);
    std::string replay;
    // A line feed alone would move down without going back to column 0, so each row ends with a
    // carriage return as well.
    for (int row = 0; row < cursor.row; ++row) replay += line_text(row) + "\r\n";
    std::string current = line_text(cursor.row);
    open(rows, cols);
    feed(replay);
    feed(current);
    if (!current.empty()) feed("\r");  // the cursor stood at the start of that line
}

std::vector<std::string> VirtualTerminal::screen() const {
    std::vector<std::string> lines;
    for (int row = 0; row < rows_; ++row) lines.push_back(line_text(row));
    return lines;
}

std::vector<std::string> VirtualTerminal::all_lines() const {
    std::vector<std::string> lines = scrollback_;
    for (auto& line : screen()) lines.push_back(std::move(line));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Looks at the visible screen only; the scrollback is kept as plain text and has no styles to
// check.
bool VirtualTerminal::any_styled_cell() const {
    for (int row = 0; row < rows_; ++row) {
        for (int col = 0; col < cols_; ++col) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(vt_->screen, VTermPos{row, col}, &cell);
            if (styled(cell)) return true;
        }
    }
    return false;
}

// Argument and environment arrays are built before the fork, so the child only makes a few system
// calls before execve. The parent keeps the master side in master_.
PtyProcess::PtyProcess(const std::vector<std::string>& args, const RunOptions& options, VirtualTerminal& terminal)
    : terminal_(terminal) {
    std::vector<std::string> env = terminal_environment(options);
    std::vector<std::string> argv_strings{TARVIK_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_array(argv_strings);
    std::vector<char*> envp = exec_array(env);

    // Blocked and ignored signals stay that way across execve, so the child has to undo both for
    // Ctrl-C to reach the program.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);

    // The size is set as the terminal is created, so the program finds the right width from its
    // first query. screen() returns one string per row, which makes its size the row count.
    winsize size{};
    size.ws_col = static_cast<unsigned short>(terminal.cols());
    size.ws_row = static_cast<unsigned short>(terminal.screen().size());
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        // Status 127 stands for a failed chdir or execve. _exit leaves without running the exit
        // handlers copied from the test process.
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
        // As from an interactive shell, whatever the test process was given.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

// After finish() the pid is -1 and only the descriptor is left to close. Otherwise the child is
// killed and reaped, with the wait repeated when a signal interrupts it.
PtyProcess::~PtyProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (master_ >= 0) ::close(master_);
}

// Returns false only once the program's output has ended. True means "keep going", which includes
// a timeout or an interrupted poll with nothing read.
bool PtyProcess::pump_once(int timeout_ms) {
    if (ended_) return false;
    pollfd ready{master_, POLLIN, 0};
    const int got = ::poll(&ready, 1, timeout_ms);
    if (got <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        ended_ = true;  // EIO: the slave side is closed, the program ended
        return false;
    }
    raw_.append(buffer, static_cast<size_t>(n));
    terminal_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
}

bool PtyProcess::pump_until(const std::function<bool(const VirtualTerminal&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + GUARD;
    while (!seen(terminal_)) {
        // The condition is tested once more on the way out, because the last output before the end
        // or the deadline may have fulfilled it.
        if (!pump_once(50) || std::chrono::steady_clock::now() > deadline) return seen(terminal_);
    }
    return true;
}

void PtyProcess::resize(int rows, int cols) {
    while (true) {  // what is already written lands at the old size
        pollfd ready{master_, POLLIN, 0};
        if (ended_ || ::poll(&ready, 1, 0) <= 0 || !pump_once(0)) break;
    }
    // The emulator changes size before the program is told, so what the program redraws on
    // SIGWINCH lands on the new screen.
    terminal_.resize(rows, cols);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &size);  // the kernel sends SIGWINCH
}

// A write may take only part of the keys, so the rest is sent in further rounds; an interrupted
// write is repeated unchanged.
void PtyProcess::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t put = ::write(master_, keys.data(), keys.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::runtime_error("cannot write to the terminal");
        keys.remove_prefix(static_cast<size_t>(put));
    }
}

// Keeps reading while it waits, since a program whose output nobody reads would block on a full
// terminal buffer and never exit. Past the guard time the program is killed.
int PtyProcess::finish() {
    const auto deadline = std::chrono::steady_clock::now() + GUARD;
    while (pump_once(100) && std::chrono::steady_clock::now() < deadline) {
    }
    if (!ended_) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The terminal is declared first so that it is destroyed after the process that refers to it. Its
// state is read only after finish() has fed the remaining output.
PtyRun run_in_pty(const std::vector<std::string>& args, const RunOptions& options, int cols, int rows) {
    VirtualTerminal terminal(rows, cols);
    PtyProcess process(args, options, terminal);
    PtyRun run;
    run.status = process.finish();
    run.raw = process.raw();
    run.lines = terminal.all_lines();
    run.cursor_visible = terminal.cursor_visible();
    run.styled = terminal.any_styled_cell();
    return run;
}

}  // namespace testing_support
