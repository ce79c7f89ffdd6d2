#pragma once
// The command tree as plain data, read from the same CLI11 tree that parses
// the command line, for the generators of the manual page and the shell
// completion scripts.

#include <string>
#include <vector>

namespace docgen {

/// What a parameter's value is, as far as completion is concerned.
enum class ValueKind {
    None,         // a flag: no value
    Text,         // free text: nothing to offer
    Environment,  // one of the environment names
    LocalPath,    // a file or directory on this machine
};

struct Parameter {
    bool positional = false;
    bool required = false;
    bool hidden = false;  // left out of the manual page and the completion offers
    std::vector<std::string> names;  // "-s", "--search"; a positional: its one name
    ValueKind value = ValueKind::None;
    std::string display_name;  // "-c,--chunk-size", as the help screen lists it
    std::string display_opts;  // " INTEGER>=1048576 [default: 67108864]"
    std::string description;  // the help text
};

struct Command {
    std::vector<std::string> path;  // {"models", "upload"}; the root has none
    bool hidden = false;
    std::string help;
    std::string short_help;
    std::string epilog;
    std::string usage;  // "tarvik models upload [OPTIONS] MODEL_NAME LOCAL_PATH"
    std::vector<Parameter> parameters;  // positionals first, in order; the help flag left out
    std::vector<Command> members;

    bool is_group() const { return !members.empty(); }
    /// "tarvik models upload"
    std::string full_name() const;
    /// A name that is unique in the tree and safe in a shell function name.
    std::string id() const;
};

struct CommandModel {
    Command root;
    std::vector<std::string> help_names;  // "-h", "--help"
    std::string help_description;
    std::vector<std::string> environments;  // in the order of the environment table
};

CommandModel read_command_model();

/// Every command of the tree, parents before their members, in tree order.
std::vector<const Command*> all_commands(const Command& root);

}  // namespace docgen
