#include "cli/app.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_tree.hpp"
#include "cli/exit_status.hpp"
#include "cli/failure_report.hpp"
#include "cli/stop_signals.hpp"
#include "cli/usage_errors.hpp"
#include "console/console.hpp"
#include "tarvik/shared/errors.hpp"

namespace cli {
namespace {

int& help_write_error() {
    static int error = 0;
    return error;
}

// Help screens go to standard output directly (not through the console);
// the reason of a failed write is kept for the report at exit.
void print_help(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!written && help_write_error() == 0) help_write_error() = errno != 0 ? errno : EIO;
}

// Whether everything written to standard output arrived; the reason when
// it did not (disk full, a closed pipe).
std::optional<std::string> unwritten_output() {
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_error = errno;
    if (flushed && std::ferror(stdout) == 0 && !std::cout.fail()) return std::nullopt;
    int cause = console::console().write_error();
    if (cause == 0) cause = help_write_error();
    if (cause == 0) cause = flush_error;
    return std::string(cause != 0 ? std::strerror(cause) : "the stream reported an error");
}

}  // namespace

int run(int argc, const char* const* argv) {
    install_stop_signals();
    const std::unique_ptr<CommandTree> tree = build_command_tree();
    int status = 0;
    try {
        tree->app.parse(argc, argv);
        CLI::App* chosen = tree->selected();
        const auto action = tree->actions.find(chosen);
        if (action == tree->actions.end()) {
            // A group without a command shows its help and runs nothing.
            print_help(chosen->help());
        } else {
            status = run_command(chosen, action->second);
        }
    } catch (const CLI::CallForHelp&) {
        print_help(tree->selected()->help());
    } catch (const CLI::CallForAllHelp&) {
        print_help(tree->selected()->help("", CLI::AppFormatMode::All));
    } catch (const CLI::CallForVersion& e) {
        print_help(std::string(e.what()) + "\n");
    } catch (const CLI::ParseError& e) {
        const std::vector<std::string> args = argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                                                       : std::vector<std::string>{};
        const UsageReport report = explain_usage_error(e, tree->app, args);
        report_usage_error(report.where, report.message);
        status = 2;
    }
    // What the command printed must have arrived; otherwise the command failed.
    if (const std::optional<std::string> reason = unwritten_output()) {
        report_failure(tarvik::OutputError("无法写入标准输出 / cannot write to standard output: " + *reason));
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace cli
