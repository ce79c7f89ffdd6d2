#include "cli/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/exits.hpp"
#include "cli/failure_report.hpp"
#include "cli/handlers.hpp"
#include "cli/help_format.hpp"
#include "cli/texts.hpp"
#include "cli/usage_errors.hpp"
#include "console/console.hpp"
#include "console/text_safety.hpp"
#include "tarvik/errors.hpp"
#include "tarvik/settings.hpp"

namespace cli {
namespace {

using Action = std::function<void()>;

/// Values of every parameter of every command; only the selected command's
/// are read.
struct Values {
    std::string debug;
    std::string search;
    std::string model_name;
    std::string version;
    std::string local_path;
    std::string remote_path;
    int64_t chunk_size = 67108864;
    std::string output = ".";
    std::string path;
};

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
}

/// The hidden --debug option; the same declaration on every command.
CLI::Option* debug_option(CLI::App* command, Values& values) {
    return command->add_option("--debug", values.debug, texts::DEBUG_HELP)
        ->group("")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Decimal digits only: CLI11 alone would read 0x100000 as hex, 010 as octal
// and clamp 99999999999999999999 to the largest integer.
const CLI::Validator decimal_integer(
    [](std::string& text) -> std::string {
        std::string_view digits = text;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return fmt::format("Value {} is not a decimal integer", text);
        }
        const std::string_view trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        if (trimmed.size() > 19 || (trimmed.size() == 19 && trimmed > "9223372036854775807")) {
            return fmt::format("Value {} is too large", text);
        }
        return "";
    },
    "", "decimal integer");

const CLI::Validator readable_path(
    [](std::string& text) -> std::string {
        struct stat info;
        if (::stat(text.c_str(), &info) != 0) return fmt::format("Path '{}' does not exist.", text);
        if (::access(text.c_str(), R_OK) != 0) return fmt::format("Path '{}' is not readable.", text);
        return "";
    },
    "", "existing readable path");

struct Tree {
    CLI::App app{texts::ROOT_HELP, "tarvik"};
    Values values;
    std::map<const CLI::App*, Action> actions;

    CLI::App* command(CLI::App* group, const char* name, const char* help, const char* short_help,
                      const char* epilog) {
        CLI::App* sub = group->add_subcommand(name, help);
        sub->footer(epilog != nullptr ? epilog : "");
        if (short_help != nullptr) set_short_help(sub, short_help);
        return sub;
    }

    Tree() {
        app.set_help_flag(HELP_OPTION_NAMES, texts::HELP_FLAG_HELP);
        app.footer(texts::ROOT_EPILOG);
        app.formatter(make_help_formatter());
        // One command per line. Once a command is chosen, no later word is
        // taken for another command, so a value typed where an argument
        // stands stays that argument's value even when it reads like a
        // command name ("download m list"). Children inherit the limit.
        app.require_subcommand(0, 1);
        Values& v = values;

        CLI::App* doctor_cmd = command(&app, "doctor", texts::DOCTOR_HELP, texts::DOCTOR_SHORT, texts::DOCTOR_EPILOG);
        auto* doctor_debug = debug_option(doctor_cmd, v);
        actions[doctor_cmd] = [&v, doctor_debug] { doctor(given(doctor_debug, v.debug)); };

        CLI::App* models = command(&app, "models", texts::MODELS_HELP, texts::MODELS_SHORT, texts::MODELS_EPILOG);

        CLI::App* config = app.add_subcommand("config", texts::CONFIG_HELP);
        config->footer(texts::CONFIG_EPILOG);
        config->group("");  // hidden, and so are its members
        CLI::App* check_cmd = command(config, "check", texts::ALIAS_HELP, nullptr, nullptr);
        auto* check_debug = debug_option(check_cmd, v);
        actions[check_cmd] = [&v, check_debug] { config_check(given(check_debug, v.debug)); };
        CLI::App* show_cmd = command(config, "show", texts::ALIAS_HELP, nullptr, nullptr);
        auto* show_debug = debug_option(show_cmd, v);
        actions[show_cmd] = [&v, show_debug] { config_show(given(show_debug, v.debug)); };

        CLI::App* list = command(models, "list", texts::LIST_HELP, texts::LIST_SHORT, texts::LIST_EPILOG);
        auto* search = list->add_option("-s,--search", v.search, texts::SEARCH_HELP)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        auto* list_debug = debug_option(list, v);
        actions[list] = [&v, search, list_debug] { list_models(given(search, v.search), given(list_debug, v.debug)); };

        CLI::App* detail = command(models, "detail", texts::DETAIL_HELP, texts::DETAIL_SHORT, texts::DETAIL_EPILOG);
        detail->add_option("MODEL_NAME", v.model_name, texts::MODEL_NAME_HELP)->required();
        auto* detail_version = detail->add_option("-v,--version", v.version, texts::MODEL_VERSION_HELP)
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        auto* detail_debug = debug_option(detail, v);
        actions[detail] = [&v, detail_version, detail_debug] {
            detail_model(v.model_name, given(detail_version, v.version), given(detail_debug, v.debug));
        };

        CLI::App* upload = command(models, "upload", texts::UPLOAD_HELP, texts::UPLOAD_SHORT, texts::UPLOAD_EPILOG);
        upload->add_option("MODEL_NAME", v.model_name, texts::MODEL_NAME_HELP)->required();
        upload->add_option("LOCAL_PATH", v.local_path, texts::LOCAL_PATH_HELP)
            ->required()
            ->check(readable_path)
            ->type_name("PATH");
        auto* upload_remote = upload->add_option("-r,--remote-path", v.remote_path, texts::REMOTE_PATH_OPTION_HELP)
                                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        upload->add_option("-c,--chunk-size", v.chunk_size, texts::CHUNK_SIZE_HELP)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->check(decimal_integer)
            ->check(CLI::Range(int64_t{1048576}, std::numeric_limits<int64_t>::max()).description(""))
            ->type_name("INTEGER>=1048576")
            ->capture_default_str();
        auto* upload_debug = debug_option(upload, v);
        actions[upload] = [&v, upload_remote, upload_debug] {
            upload_model(v.model_name, v.local_path, given(upload_remote, v.remote_path), v.chunk_size,
                         given(upload_debug, v.debug));
        };

        CLI::App* download =
            command(models, "download", texts::DOWNLOAD_HELP, texts::DOWNLOAD_SHORT, texts::DOWNLOAD_EPILOG);
        download->add_option("MODEL_NAME", v.model_name, texts::MODEL_NAME_HELP)->required();
        auto* download_remote = download->add_option("REMOTE_PATH", v.remote_path, texts::REMOTE_PATH_ARG_HELP);
        download->add_option("-o,--output", v.output, texts::OUTPUT_HELP)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->capture_default_str();
        auto* download_version = download->add_option("-v,--version", v.version, texts::MODEL_VERSION_HELP)
                                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        auto* download_debug = debug_option(download, v);
        actions[download] = [&v, download_remote, download_version, download_debug] {
            download_model(v.model_name, given(download_remote, v.remote_path), v.output,
                           given(download_version, v.version), given(download_debug, v.debug));
        };

        CLI::App* del_path =
            command(models, "delete-path", texts::DELETE_PATH_HELP, texts::DELETE_PATH_SHORT, texts::DELETE_PATH_EPILOG);
        del_path->add_option("MODEL_NAME", v.model_name, texts::MODEL_NAME_HELP)->required();
        del_path->add_option("PATH", v.path, texts::PATH_HELP)->required();
        auto* del_path_debug = debug_option(del_path, v);
        actions[del_path] = [&v, del_path_debug] { delete_path(v.model_name, v.path, given(del_path_debug, v.debug)); };

        CLI::App* del = command(models, "delete", texts::DELETE_HELP, texts::DELETE_SHORT, texts::DELETE_EPILOG);
        del->add_option("MODEL_NAME", v.model_name, texts::MODEL_NAME_HELP)->required();
        auto* del_debug = debug_option(del, v);
        actions[del] = [&v, del_debug] { delete_model(v.model_name, given(del_debug, v.debug)); };
    }

    /// The deepest group or command named on the command line.
    CLI::App* selected() {
        CLI::App* current = &app;
        for (;;) {
            auto subs = current->get_subcommands();
            if (subs.empty()) return current;
            current = subs.front();
        }
    }
};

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

/// A command's end as an exit status; failures are reported here, in one place.
int run_selected(const CLI::App* chosen, const Action& action) {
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
        std::cerr << usage_line(chosen) << "Try '" << full_command_name(chosen) << " -h' for help.\n\n"
                  << "Error: Invalid value: " << console::escape_controls(e.what()) << std::endl;
        return 2;
    } catch (const tarvik::Error& e) {
        report_failure(e);
        return 1;
    }
}

}  // namespace

void with_command_tree(const std::function<void(const CLI::App& root)>& use) {
    const Tree tree;
    use(tree.app);
}

int run(int argc, const char* const* argv) {
    Tree tree;
    int status = 0;
    try {
        tree.app.parse(argc, argv);
        CLI::App* chosen = tree.selected();
        const auto action = tree.actions.find(chosen);
        if (action == tree.actions.end()) {
            // A group without a command shows its help and runs nothing.
            print_help(chosen->help());
        } else {
            status = run_selected(chosen, action->second);
        }
    } catch (const CLI::CallForHelp& e) {
        print_help(tree.selected()->help());
    } catch (const CLI::CallForAllHelp& e) {
        print_help(tree.selected()->help("", CLI::AppFormatMode::All));
    } catch (const CLI::ParseError& e) {
        const std::vector<std::string> args = argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                                                       : std::vector<std::string>{};
        const UsageReport report = explain_usage_error(e, tree.app, args);
        std::cerr << usage_line(report.where) << "Try '" << full_command_name(report.where) << " -h' for help.\n\n"
                  << "Error: " << console::escape_controls(report.message) << std::endl;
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
