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
#include "cli/run_record.hpp"
#include "cli/stop_signals.hpp"
#include "cli/usage_errors.hpp"
#include "console/console.hpp"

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

// The parsed command's status, or that of the help or usage error that
// came instead.
int parse_and_run(CommandTree& tree, int argc, const char* const* argv) {
    try {
        tree.app.parse(argc, argv);
        CLI::App* chosen = tree.selected();
        const auto action = tree.actions.find(chosen);
        if (action != tree.actions.end()) return run_command(chosen, action->second);
        // A group without a command shows its help and runs nothing.
        print_help(chosen->help());
    } catch (const CLI::CallForHelp&) {
        print_help(tree.selected()->help());
    } catch (const CLI::CallForAllHelp&) {
        print_help(tree.selected()->help("", CLI::AppFormatMode::All));
    } catch (const CLI::ParseError& e) {
        const std::vector<std::string> args = argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                                                       : std::vector<std::string>{};
        const UsageReport report = explain_usage_error(e, tree.app, args);
        return usage_error_status(report.where, report.message);
    }
    return help_status();
}

}  // namespace

int run(int argc, const char* const* argv) {
    install_stop_signals();
    const std::unique_ptr<CommandTree> tree = build_command_tree();
    const int status = parse_and_run(*tree, argc, argv);
    // What the command printed must have arrived; otherwise the command failed.
    const int final_status = checked_output_status(status, unwritten_output());
    run_record::finish(final_status);
    return final_status;
}

}  // namespace cli
