/*
 * Writes the bash completion script as one string: the environment names, five lookup functions
 * generated from the command tree, then the fixed functions that walk the typed words. The lookups
 * hand their answer over in the shell variable REPLY, and four of them also fail when nothing
 * matches, which steers the walk. Command::id() is the key that joins them: the walk starts at the
 * node "tarvik", takes each next node from the member table and asks the other tables about the
 * node it ends on.
 */
#include "docgen/bash_completion.hpp"

#include <sstream>

#include "docgen/shell_words.hpp"

namespace docgen {
namespace {

// These words are shared with the shell code above all callers: _tarvik_values acts on
// "environment" and "path", the walk tests for "none", and "text" matches no branch, so nothing is
// offered. Changing a word here means changing it there too.
const char* kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::None: return "none";
        case ValueKind::Text: return "text";
        case ValueKind::Environment: return "environment";
        case ValueKind::LocalPath: return "path";
    }
    return "none";
}

// The walk over the words before the cursor and the choice of what to offer
// at it; the tables it reads are generated below it.
constexpr const char* COMPLETE_FUNCTIONS = R"(# Offers the values of kind $1 that start with $2, each written after $3.
_tarvik_values() {
    case $1 in
        environment)
            mapfile -t COMPREPLY < <(compgen -P "$3" -W "$_tarvik_environments" -- "$2") ;;
        path)
            if [[ -z $3 ]] && declare -F _filedir >/dev/null; then
                cur=$2 _filedir
            else
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -P "$3" -f -- "$2")
            fi ;;
    esac
}

_tarvik() {
    local cur=${COMP_WORDS[COMP_CWORD]} node=tarvik pending='' arguments=0 only_arguments=0 word i REPLY
    COMPREPLY=()
    # Where the words before the cursor lead: the group or command, whether
    # the cursor stands on an option's value, and how many arguments precede.
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        if [[ -n $pending ]]; then
            # bash splits "--output=dir" at "=" into three words.
            [[ $word == = ]] && continue
            pending=''
            continue
        fi
        if (( ! only_arguments )) && [[ $word == -- ]]; then
            only_arguments=1
        elif (( ! only_arguments )) && [[ $word == -?* ]]; then
            # The value follows in the next word unless it is written in the
            # same one ("--output=dir", "-odir").
            if [[ ( $word == --* && $word != *=* ) || $word == -[!-] ]] &&
                _tarvik_value "$node" "$word" && [[ $REPLY != none ]]; then
                pending=$word
            fi
        elif (( arguments == 0 )) && _tarvik_member "$node" "$word"; then
            node=$REPLY
        else
            (( arguments++ ))
        fi
    done

    if [[ -n $pending ]]; then
        [[ $cur == = ]] && cur=
        _tarvik_value "$node" "$pending"
        _tarvik_values "$REPLY" "$cur" ""
    elif (( ! only_arguments )) && [[ $cur == --*=* ]]; then
        _tarvik_value "$node" "${cur%%=*}" && _tarvik_values "$REPLY" "${cur#*=}" "${cur%%=*}="
    elif (( ! only_arguments )) && [[ $cur == -* ]]; then
        _tarvik_options "$node"
        mapfile -t COMPREPLY < <(compgen -W "$REPLY" -- "$cur")
    elif _tarvik_members "$node"; then
        (( arguments == 0 )) && mapfile -t COMPREPLY < <(compgen -W "$REPLY" -- "$cur")
    else
        _tarvik_argument "$node" $(( arguments + 1 )) && _tarvik_values "$REPLY" "$cur" ""
    fi
    return 0
}
)";

// Each shell function below is one `case` over the command tree.
using Commands = std::vector<const Command*>;

// Each label joins a group's id and a member's name as typed, and the answer is the member's id:
// 'tarvik__models upload' gives tarvik__models__upload. A command without members writes no label,
// so the lookup fails and the walk counts the word as an argument instead of descending.
void write_member_function(std::ostream& out, const Commands& commands) {
    out << "# The member of group $1 named $2 (hidden ones too: they run).\n"
        << "_tarvik_member() {\n    case \"$1 $2\" in\n";
    for (const Command* command : commands) {
        for (const Command& member : command->members) {
            out << "        " << single_quoted(command->id() + " " + plain_word(member.path.back())) << ") REPLY="
                << member.id() << " ;;\n";
        }
    }
    out << "        *) return 1 ;;\n    esac\n}\n\n";
}

void write_members_function(std::ostream& out, const Commands& commands) {
    out << "# The members that group $1 lists; fails for a command.\n"
        << "_tarvik_members() {\n    case $1 in\n";
    for (const Command* command : commands) {
        // Leaving commands out sends them to the failing default branch. That failure is how
        // _tarvik knows to complete an argument instead of a member name.
        if (!command->is_group()) continue;
        std::vector<std::string> names;
        for (const Command& member : command->members) {
            // A hidden member is not offered, yet the member table still resolves it, so
            // completion goes on working after someone types its name.
            if (!member.hidden) names.push_back(member.path.back());
        }
        out << "        " << command->id() << ") REPLY=" << single_quoted(joined(names)) << " ;;\n";
    }
    out << "        *) return 1 ;;\n    esac\n}\n\n";
}

void write_options_function(std::ostream& out, const Commands& commands, const std::vector<std::string>& help_names) {
    out << "# The options that group or command $1 lists.\n"
        << "_tarvik_options() {\n    case $1 in\n";
    for (const Command* command : commands) {
        std::vector<std::string> names;
        for (const Parameter& parameter : command->parameters) {
            if (parameter.positional || parameter.hidden) continue;
            for (const auto& name : parameter.names) names.push_back(plain_word(name));
        }
        // read_command leaves the help option out of the parameters, so its names are added here.
        // They also give a command without options of its own something to offer.
        names.insert(names.end(), help_names.begin(), help_names.end());
        out << "        " << command->id() << ") REPLY=" << single_quoted(joined(names)) << " ;;\n";
    }
    // The walk leaves the last node's id in REPLY. Clearing it for an unknown node keeps that id
    // from being offered as an option.
    out << "        *) REPLY= ;;\n    esac\n}\n\n";
}

// Hidden options are included here, unlike in the options table. The walk needs to know that such
// an option takes a value; otherwise it would count the value as an argument, and a member name
// after it would no longer be followed.
void write_value_function(std::ostream& out, const Commands& commands, const std::vector<std::string>& help_names) {
    out << "# What option $2 of group or command $1 takes: none, text, environment\n"
        << "# or path; fails for an option that $1 does not have.\n"
        << "_tarvik_value() {\n    case \"$1 $2\" in\n";
    for (const Command* command : commands) {
        for (const auto& name : help_names) {
            out << "        " << single_quoted(command->id() + " " + name) << ") REPLY=none ;;\n";
        }
        for (const Parameter& parameter : command->parameters) {
            if (parameter.positional) continue;
            for (const auto& name : parameter.names) {
                out << "        " << single_quoted(command->id() + " " + plain_word(name)) << ") REPLY="
                    << kind_name(parameter.value) << " ;;\n";
            }
        }
    }
    out << "        *) return 1 ;;\n    esac\n}\n\n";
}

// Numbers start at 1 for each command and count positionals only, in the order of the parameters.
// With one argument already typed, the walk asks for number 2, so "tarvik__models__upload 2"
// describes the second positional. A hidden positional keeps its number because it still takes up
// a place on the command line.
void write_argument_function(std::ostream& out, const Commands& commands) {
    out << "# What argument number $2 of command $1 takes; fails past the last one.\n"
        << "_tarvik_argument() {\n    case \"$1 $2\" in\n";
    for (const Command* command : commands) {
        int number = 0;
        for (const Parameter& parameter : command->parameters) {
            if (!parameter.positional) continue;
            out << "        " << single_quoted(command->id() + " " + std::to_string(++number)) << ") REPLY="
                << kind_name(parameter.value) << " ;;\n";
        }
    }
    out << "        *) return 1 ;;\n    esac\n}\n\n";
}

}  // namespace

std::string bash_completion(const CommandModel& model) {
    // The list holds pointers into model.root, so it is usable only while the model stays alive
    // and unchanged.
    const Commands commands = all_commands(model.root);
    std::ostringstream out;
    out << "# bash completion for tarvik                                -*- shell-script -*-\n"
        << "# Generated from tarvik's command tree at build time; edit the program, not this file.\n\n";
    std::vector<std::string> environments;
    // compgen -W splits the joined list into names again, so each name has to be a single word.
    for (const auto& name : model.environments) environments.push_back(plain_word(name));
    out << "_tarvik_environments=" << single_quoted(joined(environments)) << "\n\n";
    std::vector<std::string> help_names;
    // Prepared once here because the options and value writers insert these names without passing
    // them through plain_word again.
    for (const auto& name : model.help_names) help_names.push_back(plain_word(name));

    write_member_function(out, commands);
    write_members_function(out, commands);
    write_options_function(out, commands, help_names);
    write_value_function(out, commands, help_names);
    write_argument_function(out, commands);
    // Bash looks functions up when they are called, so the walk may follow the tables it uses.
    out << COMPLETE_FUNCTIONS << "\ncomplete -F _tarvik tarvik\n";
    return out.str();
}

}  // namespace docgen
