/*
 * Builds the CLI11 command tree and copies it into plain structs by recursion: each command reads
 * its own texts and parameters, then its subcommands. Help and usage texts come from the same
 * formatter and helper functions as the program's own help, so generated documents repeat its
 * wording. The result holds its own strings, so it outlives the CLI11 tree, which is destroyed
 * when reading ends. Flattening works on the finished model and returns pointers into it.
 */
#include "docgen/command_model.hpp"

#include <memory>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "cli/command_tree.hpp"
#include "cli/help_format.hpp"
#include "tarvik/config/settings.hpp"

namespace docgen {
namespace {

// The returned reference stays valid after the local pointer goes, because the app still shares
// ownership of the formatter. A missing formatter or one of another type throws instead of
// yielding empty texts.
const CLI::Formatter& help_formatter(const CLI::App& app) {
    const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (!formatter) throw std::logic_error("the command tree has no CLI::Formatter");
    return *formatter;
}

// Which values complete as what. The hidden --debug option takes an
// environment name; a path on this machine is an argument of kind PATH or
// the download's --output.
ValueKind value_kind(const CLI::Option& option) {
    // Flags leave first, so no later test can give a value to an option that takes none.
    if (option.get_type_size() == 0) return ValueKind::None;
    if (option.check_lname("debug")) return ValueKind::Environment;
    if (option.check_lname("output") || option.get_type_name() == "PATH") return ValueKind::LocalPath;
    return ValueKind::Text;
}

Parameter read_parameter(const CLI::App& app, const CLI::Option& option) {
    Parameter parameter;
    parameter.positional = option.get_positional();
    parameter.required = option.get_required();
    parameter.hidden = option.get_group().empty();
    if (parameter.positional) {
        parameter.names.push_back(option.get_name());
    } else {
        // CLI11 keeps names without their dashes, so they are put back here.
        for (const auto& name : option.get_snames()) parameter.names.push_back("-" + name);
        for (const auto& name : option.get_lnames()) parameter.names.push_back("--" + name);
    }
    parameter.value = value_kind(option);
    const CLI::Formatter& formatter = help_formatter(app);
    parameter.display_name = formatter.make_option_name(&option, parameter.positional);
    // The help formatter names no option it hides; a listed one keeps its names.
    if (parameter.display_name.empty() && !parameter.hidden) {
        // Joins the names with commas: "-s" and "--search" give "-s,--search".
        for (const auto& name : parameter.names) {
            parameter.display_name += (parameter.display_name.empty() ? "" : ",") + name;
        }
    }
    parameter.display_opts = formatter.make_option_opts(&option);
    parameter.description = option.get_description();
    return parameter;
}

std::string without_usage_label(std::string usage) {
    const std::string label = "Usage: ";
    // Cuts the label only at the very start; the same words further on stay.
    if (usage.rfind(label, 0) == 0) usage.erase(0, label.size());
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return usage;
}

Command read_command(const CLI::App& app, std::vector<std::string> path) {
    Command command;
    command.path = std::move(path);
    command.hidden = app.get_group().empty();
    command.help = app.get_description();
    command.short_help = cli::short_help(&app);
    command.epilog = app.get_footer();
    command.usage = without_usage_label(cli::usage_line(&app));
    const CLI::Option* help = app.get_help_ptr();
    // Two passes put positionals first while each kind keeps its declared order.
    for (const bool positional : {true, false}) {
        for (const CLI::Option* option : app.get_options()) {
            if (option == help || option->get_positional() != positional) continue;
            command.parameters.push_back(read_parameter(app, *option));
        }
    }
    // The filter that accepts everything is needed: without one, CLI11 returns just the
    // subcommands that were parsed, and nothing is parsed here.
    for (const CLI::App* member : app.get_subcommands([](const CLI::App*) { return true; })) {
        std::vector<std::string> member_path = command.path;
        member_path.push_back(member->get_name());
        command.members.push_back(read_command(*member, std::move(member_path)));
    }
    return command;
}

void collect(const Command& command, std::vector<const Command*>& out) {
    out.push_back(&command);
    for (const Command& member : command.members) collect(member, out);
}

}  // namespace

std::string Command::full_name() const {
    std::string name = "tarvik";
    for (const auto& part : path) name += " " + part;
    return name;
}

std::string Command::id() const {
    std::string id = "tarvik";
    for (const auto& part : path) {
        id += "__";
        // For example, the path {"models", "dry-run"} gives "tarvik__models__dry_run".
        for (const char c : part) id += (c == '-') ? '_' : c;
    }
    return id;
}

CommandModel read_command_model() {
    CommandModel model;
    // The tree the program runs, built without parsing or running anything.
    const std::unique_ptr<cli::CommandTree> tree = cli::build_command_tree();
    const CLI::App& root = tree->app;
    model.root = read_command(root, {});
    const CLI::Option* help = root.get_help_ptr();
    for (const auto& name : help->get_snames()) model.help_names.push_back("-" + name);
    for (const auto& name : help->get_lnames()) model.help_names.push_back("--" + name);
    model.help_description = help->get_description();
    for (const auto& row : tarvik::settings::SERVER_URLS()) model.environments.push_back(row.first);
    return model;
}

// The pointers refer into `root` itself, so it must outlive them and its member lists must not
// change meanwhile.
std::vector<const Command*> all_commands(const Command& root) {
    std::vector<const Command*> out;
    collect(root, out);
    return out;
}

}  // namespace docgen
