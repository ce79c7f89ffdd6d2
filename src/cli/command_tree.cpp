// One registration function per command: its parameters, their checks, its
// help texts and the handler it calls.
#include "cli/command_tree.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "cli/handlers.hpp"
#include "cli/help_format.hpp"
#include "cli/option_checks.hpp"
#include "cli/texts.hpp"

namespace cli {
namespace {

// Presence is decided by the parse count, not by the text: an option typed with an empty value
// still counts as given, while one left out becomes nullopt. The count is zero before the parse,
// so call this only from inside an action.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
}

// Values outlive the parse inside the actions that read them.
template <class Values>
std::shared_ptr<Values> values() {
    // CLI11 holds references to these fields until the parse fills them, so they need a fixed heap
    // address. Each action captures a copy of the pointer, which keeps the fields alive after the
    // registration function has returned.
    return std::make_shared<Values>();
}

// Shared by the registration functions while the tree is built. It holds the tree by reference, so
// it must not outlive it.
class Registrar {
public:
    Registrar(CommandTree& tree, std::shared_ptr<HelpFormatter> formatter)
        : tree_(tree), formatter_(std::move(formatter)) {}

    CLI::App* command(CLI::App* group, const char* name, const char* help, const char* short_help,
                      const char* epilog) {
        CLI::App* sub = group->add_subcommand(name, help);
        // A new subcommand inherits its parent's footer, so a null epilog has to be written as an
        // empty one. Otherwise `config check` would repeat the footer of `config`.
        sub->footer(epilog != nullptr ? epilog : "");
        if (short_help != nullptr) formatter_->set_short_help(sub, short_help);
        return sub;
    }

    /// The hidden --debug option; the same declaration on every command.
    static CLI::Option* debug_option(CLI::App* command, std::string& value) {
        // TakeLast lets a repeated option pass instead of failing the parse: `--debug a --debug b`
        // yields "b".
        return command->add_option("--debug", value, texts::DEBUG_HELP)
            ->group("")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }

    // The key is the command's address, which stays valid because the tree owns the app. run()
    // looks up the result of selected() here, and a command without an entry gets its help printed
    // instead of running.
    void action(const CLI::App* command, Action run) { tree_.actions[command] = std::move(run); }

private:
    CommandTree& tree_;
    std::shared_ptr<HelpFormatter> formatter_;
};

struct DebugOnly {
    std::string debug;
};

void register_doctor(Registrar& r, CLI::App* root) {
    auto v = values<DebugOnly>();
    CLI::App* cmd = r.command(root, "doctor", texts::DOCTOR_HELP, texts::DOCTOR_SHORT, texts::DOCTOR_EPILOG);
    auto* debug = Registrar::debug_option(cmd, v->debug);
    // given() is evaluated when the action runs, after the parse. Evaluated during registration,
    // it would yield nullopt whatever the user typed.
    r.action(cmd, [v, debug] { doctor(given(debug, v->debug)); });
}

// `config check` and `config show`: hidden aliases of the doctor.
void register_config_aliases(Registrar& r, CLI::App* root) {
    // No action is registered for the group itself, so a bare `config` ends in its help screen.
    CLI::App* config = root->add_subcommand("config", texts::CONFIG_HELP);
    config->footer(texts::CONFIG_EPILOG);
    config->group("");  // hidden, and so are its members
    for (const bool check : {true, false}) {
        // A fresh block per pass, so that `check` and `show` do not write into the same field.
        auto v = values<DebugOnly>();
        CLI::App* cmd = r.command(config, check ? "check" : "show", texts::ALIAS_HELP, nullptr, nullptr);
        auto* debug = Registrar::debug_option(cmd, v->debug);
        if (check) {
            r.action(cmd, [v, debug] { config_check(given(debug, v->debug)); });
        } else {
            r.action(cmd, [v, debug] { config_show(given(debug, v->debug)); });
        }
    }
}

void register_list(Registrar& r, CLI::App* models) {
    struct Values {
        std::string search, debug;
    };
    auto v = values<Values>();
    CLI::App* cmd = r.command(models, "list", texts::LIST_HELP, texts::LIST_SHORT, texts::LIST_EPILOG);
    auto* search = cmd->add_option("-s,--search", v->search, texts::SEARCH_HELP)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* debug = Registrar::debug_option(cmd, v->debug);
    r.action(cmd, [v, search, debug] { list_models(given(search, v->search), given(debug, v->debug)); });
}

void register_detail(Registrar& r, CLI::App* models) {
    struct Values {
        std::string model_name, version, debug;
    };
    auto v = values<Values>();
    CLI::App* cmd = r.command(models, "detail", texts::DETAIL_HELP, texts::DETAIL_SHORT, texts::DETAIL_EPILOG);
    // A missing name fails the parse, which run() turns into status 2. The action can therefore
    // pass the value on without given().
    cmd->add_option("MODEL_NAME", v->model_name, texts::MODEL_NAME_HELP)->required();
    auto* version = cmd->add_option("-v,--version", v->version, texts::MODEL_VERSION_HELP)
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* debug = Registrar::debug_option(cmd, v->debug);
    r.action(cmd, [v, version, debug] {
        detail_model(v->model_name, given(version, v->version), given(debug, v->debug));
    });
}

void register_upload(Registrar& r, CLI::App* models) {
    struct Values {
        std::string model_name, local_path, remote_path, debug;
        int64_t chunk_size = 67108864;
    };
    auto v = values<Values>();
    CLI::App* cmd = r.command(models, "upload", texts::UPLOAD_HELP, texts::UPLOAD_SHORT, texts::UPLOAD_EPILOG);
    cmd->add_option("MODEL_NAME", v->model_name, texts::MODEL_NAME_HELP)->required();
    cmd->add_option("LOCAL_PATH", v->local_path, texts::LOCAL_PATH_HELP)
        ->required()
        ->check(readable_path)
        ->type_name("PATH");
    auto* remote = cmd->add_option("-r,--remote-path", v->remote_path, texts::REMOTE_PATH_OPTION_HELP)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    cmd->add_option("-c,--chunk-size", v->chunk_size, texts::CHUNK_SIZE_HELP)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(decimal_integer)
        ->check(CLI::Range(LEAST_CHUNK_SIZE, std::numeric_limits<int64_t>::max()).description(""))
        ->type_name("INTEGER>=1048576")
        ->capture_default_str();
    auto* debug = Registrar::debug_option(cmd, v->debug);
    r.action(cmd, [v, remote, debug] {
        upload_model(v->model_name, v->local_path, given(remote, v->remote_path), v->chunk_size,
                     given(debug, v->debug));
    });
}

void register_download(Registrar& r, CLI::App* models) {
    struct Values {
        std::string model_name, remote_path, version, debug;
        std::string output = ".";
    };
    auto v = values<Values>();
    CLI::App* cmd =
        r.command(models, "download", texts::DOWNLOAD_HELP, texts::DOWNLOAD_SHORT, texts::DOWNLOAD_EPILOG);
    cmd->add_option("MODEL_NAME", v->model_name, texts::MODEL_NAME_HELP)->required();
    // Positionals fill in the order they are declared, so this must follow MODEL_NAME. It is not
    // required: `download m` hands the handler nullopt.
    auto* remote = cmd->add_option("REMOTE_PATH", v->remote_path, texts::REMOTE_PATH_ARG_HELP);
    cmd->add_option("-o,--output", v->output, texts::OUTPUT_HELP)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
    auto* version = cmd->add_option("-v,--version", v->version, texts::MODEL_VERSION_HELP)
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* debug = Registrar::debug_option(cmd, v->debug);
    r.action(cmd, [v, remote, version, debug] {
        download_model(v->model_name, given(remote, v->remote_path), v->output, given(version, v->version),
                       given(debug, v->debug));
    });
}

void register_delete_path(Registrar& r, CLI::App* models) {
    struct Values {
        std::string model_name, path, debug;
    };
    auto v = values<Values>();
    CLI::App* cmd = r.command(models, "delete-path", texts::DELETE_PATH_HELP, texts::DELETE_PATH_SHORT,
                              texts::DELETE_PATH_EPILOG);
    cmd->add_option("MODEL_NAME", v->model_name, texts::MODEL_NAME_HELP)->required();
    cmd->add_option("PATH", v->path, texts::PATH_HELP)->required();
    auto* debug = Registrar::debug_option(cmd, v->debug);
    r.action(cmd, [v, debug] { delete_path(v->model_name, v->path, given(debug, v->debug)); });
}

void register_delete(Registrar& r, CLI::App* models) {
    struct Values {
        std::string model_name, debug;
    };
    auto v = values<Values>();
    CLI::App* cmd = r.command(models, "delete", texts::DELETE_HELP, texts::DELETE_SHORT, texts::DELETE_EPILOG);
    cmd->add_option("MODEL_NAME", v->model_name, texts::MODEL_NAME_HELP)->required();
    auto* debug = Registrar::debug_option(cmd, v->debug);
    r.action(cmd, [v, debug] { delete_model(v->model_name, given(debug, v->debug)); });
}

}  // namespace

// With a fixed name, help screens do not take the program name from argv[0].
CommandTree::CommandTree() : app(texts::ROOT_HELP, "tarvik") {}

// Without arguments, get_subcommands() returns the subcommands that were parsed, so `models list`
// walks from the root to models to list. With none parsed the result is the root, never null.
// run() also relies on this after a help request has interrupted the parse.
CLI::App* CommandTree::selected() {
    CLI::App* current = &app;
    for (;;) {
        auto subs = current->get_subcommands();
        if (subs.empty()) return current;
        current = subs.front();
    }
}

std::unique_ptr<CommandTree> build_command_tree() {
    auto tree = std::make_unique<CommandTree>();
    CLI::App* root = &tree->app;
    auto formatter = make_help_formatter();
    root->set_help_flag(HELP_OPTION_NAMES, texts::HELP_FLAG_HELP);
    root->footer(texts::ROOT_EPILOG);
    root->formatter(formatter);
    // One command per line. Once a command is chosen, no later word is taken
    // for another command, so a value typed where an argument stands stays
    // that argument's value even when it reads like a command name
    // ("download m list"). Children inherit the limit.
    root->require_subcommand(0, 1);
    // The program prints no version of its own: "--version" and "-v" are
    // unknown at the root like any other option, and on detail and download
    // they are the model version. The version lives in the package.

    Registrar r(*tree, formatter);
    register_doctor(r, root);
    CLI::App* models = r.command(root, "models", texts::MODELS_HELP, texts::MODELS_SHORT, texts::MODELS_EPILOG);
    register_config_aliases(r, root);
    register_list(r, models);
    register_detail(r, models);
    register_upload(r, models);
    register_download(r, models);
    register_delete_path(r, models);
    register_delete(r, models);
    return tree;
}

}  // namespace cli
