/*
 * Turns the way a command ends into the number the process returns. run_command names the run for
 * the record, then runs the action; whatever that throws is converted to a tarvik::Error, noted in
 * the record and mapped to a status by failure_status, which also prints it unless it is an
 * ExitRequest. checked_output_status takes a finished run's status and can only turn a success
 * into a failure.
 */
#include "cli/exit_status.hpp"

#include <iostream>

#include "cli/exits.hpp"
#include "cli/failure_report.hpp"
#include "cli/help_format.hpp"
#include "cli/run_record.hpp"
#include "console/text_safety.hpp"
#include "tarvik/config/settings.hpp"
#include "tarvik/shared/errors.hpp"

namespace cli {
namespace {

constexpr int DONE = 0;
constexpr int FAILED = 1;
constexpr int USED_WRONGLY = 2;

void report_usage_error(const CLI::App* where, std::string_view message) {
    std::cerr << usage_line(where) << "Try '" << full_command_name(where) << " -h' for help.\n\n"
              << "Error: " << console::escape_controls(message) << std::endl;
}

// Every failure that leaves a command, reported and turned into the status.
int failure_status(const CLI::App* chosen, const tarvik::Error& failure) {
    // Tested before report_failure, since an ExitRequest is a tarvik::Error too and would
    // otherwise be printed.
    if (const auto* exit = dynamic_cast<const ExitRequest*>(&failure)) return exit->code();  // it said why
    if (dynamic_cast<const UsageError*>(&failure) != nullptr) {
        return usage_error_status(chosen, std::string("Invalid value: ") + failure.what());
    }
    report_failure(failure);
    // As the shell reports a program the signal ended.
    if (const auto* stop = dynamic_cast<const tarvik::Interrupted*>(&failure)) return signal_status(stop->signal());
    return FAILED;
}

// "models download" and its MODEL_NAME, for the record of the run.
void name_the_run(const CLI::App* chosen) {
    std::string command = chosen->get_name();
    // Walks up to the root but leaves out its name, as only the root has no parent: for the tree
    // tarvik, models, download the result is "models download".
    for (const CLI::App* group = chosen->get_parent(); group != nullptr && group->get_parent() != nullptr;
         group = group->get_parent()) {
        command = group->get_name() + " " + command;
    }
    std::optional<std::string> model;
    if (const CLI::Option* name = chosen->get_option_no_throw("MODEL_NAME"); name != nullptr && name->count() > 0) {
        model = name->results().front();
    }
    run_record::name_run(std::move(command), std::move(model));
}

}  // namespace

int run_command(const CLI::App* chosen, const Action& action) {
    name_the_run(chosen);
    try {
        // Two levels, because an exception thrown from a catch block skips the handlers beside it:
        // the inner one converts, the outer one receives the result.
        try {
            tarvik::settings::init_server_conf_path();
            action();
            return DONE;
        } catch (...) {
            rethrow_as_named();
        }
    } catch (const tarvik::Error& failure) {
        run_record::failed(failure);
        return failure_status(chosen, failure);
    }
}

int usage_error_status(const CLI::App* where, std::string_view message) {
    report_usage_error(where, message);
    return USED_WRONGLY;
}

int help_status() { return DONE; }

int checked_output_status(int status, const std::optional<std::string>& unwritten) {
    if (!unwritten) return status;
    const std::string message = "无法写入标准输出 / cannot write to standard output: " + *unwritten;
    report_failure(tarvik::OutputError(message));
    run_record::failed(tarvik::OutputError(message));
    // An earlier failure keeps its status: 130 stays 130, while 0 becomes 1.
    return status == DONE ? FAILED : status;
}

}  // namespace cli
