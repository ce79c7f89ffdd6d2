#include "cli/exit_status.hpp"

#include <iostream>

#include "cli/exits.hpp"
#include "cli/failure_report.hpp"
#include "cli/help_format.hpp"
#include "console/text_safety.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/config/settings.hpp"

namespace cli {

void report_usage_error(const CLI::App* where, std::string_view message) {
    std::cerr << usage_line(where) << "Try '" << full_command_name(where) << " -h' for help.\n\n"
              << "Error: " << console::escape_controls(message) << std::endl;
}

int run_command(const CLI::App* chosen, const Action& action) {
    try {
        try {
            tarvik::settings::init_server_conf_path();
            action();
            return 0;
        } catch (const ExitRequest&) {
            throw;
        } catch (const UsageError&) {
            throw;
        } catch (...) {
            rethrow_as_named();
        }
    } catch (const ExitRequest& exit) {
        return exit.code;
    } catch (const UsageError& e) {
        report_usage_error(chosen, std::string("Invalid value: ") + e.what());
        return 2;
    } catch (const tarvik::Interrupted& e) {
        // As the shell reports a program the signal ended: 130 for Ctrl-C,
        // 143 for SIGTERM.
        report_failure(e);
        return 128 + e.signal();
    } catch (const tarvik::Error& e) {
        report_failure(e);
        return 1;
    }
}

}  // namespace cli
