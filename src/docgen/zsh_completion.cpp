/*
 * Builds the zsh completion script as text, one shell function per command. zsh_completion walks
 * the command list backwards and hands each command to group_function or leaf_function; both take
 * their option specifications from option_descriptions and put them through single_quoted. A
 * group's function offers its members and then calls the function of the member typed, so the
 * shell follows the same tree. A name that plain_word rejects stops the generation with an
 * exception.
 */
#include "docgen/zsh_completion.hpp"

#include <sstream>

#include "docgen/shell_words.hpp"

namespace docgen {
namespace {

std::string function_name(const Command& command) { return "_" + command.id(); }

// Text inside the brackets of an _arguments description.
std::string bracketed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // An unescaped ] would end the description early: a[b] becomes a\[b\].
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Text before the first colon of a _describe entry.
std::string described_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string action(ValueKind kind, const std::vector<std::string>& environments) {
    switch (kind) {
        case ValueKind::Environment: return "(" + joined(environments) + ")";
        case ValueKind::LocalPath: return "_files";
        case ValueKind::Text:
        case ValueKind::None: break;
    }
    // A single space tells _arguments that a value is expected but that there is nothing to offer
    // for it.
    return " ";
}

std::vector<std::string> option_descriptions(const CommandModel& model, const Command& command) {
    std::vector<std::string> descriptions;
    // Once a help option is typed, zsh offers no other option or argument.
    const std::string help_group = "(- *)";
    for (const auto& name : model.help_names) {
        descriptions.push_back(help_group + plain_word(name) + "[" + bracketed(model.help_description) + "]");
    }
    for (const Parameter& parameter : command.parameters) {
        if (parameter.positional) continue;
        // Names -e and --env give (-e --env), so typing one spelling withdraws both. Building this
        // also runs each name through plain_word, even for a hidden parameter.
        std::string exclusive = "(";
        for (const auto& name : parameter.names) exclusive += (exclusive.size() > 1 ? " " : "") + plain_word(name);
        exclusive += ")";
        for (const auto& name : parameter.names) {
            // A hidden option is not offered, yet its value completes once
            // it has been typed.
            std::string description = parameter.hidden ? "!" : exclusive;
            description += name;
            // With = the value comes after an equals sign or as the next word; with + it is joined
            // to the option or is the next word.
            if (parameter.value != ValueKind::None) description += (name.rfind("--", 0) == 0) ? "=" : "+";
            description += "[" + bracketed(parameter.description) + "]";
            if (parameter.value != ValueKind::None) {
                // The last name without its dashes labels the value, so --env gives :env:. A last
                // name made only of dashes would make substr throw.
                const std::string& long_name = plain_word(parameter.names.back());
                description += ":" + long_name.substr(long_name.find_first_not_of('-')) + ":" +
                               action(parameter.value, model.environments);
            }
            descriptions.push_back(description);
        }
    }
    return descriptions;
}

void leaf_function(std::ostream& out, const CommandModel& model, const Command& command) {
    out << function_name(command) << "() {\n    _arguments -S";
    for (const auto& description : option_descriptions(model, command)) {
        out << " \\\n        " << single_quoted(description);
    }
    for (const Parameter& parameter : command.parameters) {
        if (!parameter.positional) continue;
        // One leading colon marks a required argument, two an optional one.
        const std::string description = std::string(parameter.required ? ":" : "::") +
                                        plain_word(parameter.names.front()) + ":" +
                                        action(parameter.value, model.environments);
        out << " \\\n        " << single_quoted(description);
    }
    out << "\n}\n\n";
}

void group_function(std::ostream& out, const CommandModel& model, const Command& command) {
    out << function_name(command) << "() {\n"
        << "    local curcontext=$curcontext state state_descr line ret=1\n"
        << "    typeset -A opt_args\n"
        << "    _arguments -C";
    for (const auto& description : option_descriptions(model, command)) {
        out << " \\\n        " << single_quoted(description);
    }
    // The double colon makes zsh reduce words to the normal arguments, so $words[1] below is the
    // member's name.
    out << " \\\n        ': :->member' \\\n        '*:: :->argument' && ret=0\n"
        << "    case $state in\n"
        << "        member)\n"
        << "            local -a members=(";
    for (const Command& member : command.members) {
        if (member.hidden) continue;
        out << "\n                " << single_quoted(described_name(member.path.back()) + ":" + member.short_help);
    }
    out << "\n            )\n"
        << "            _describe -t commands " << single_quoted(command.full_name() + " command")
        << " members && ret=0 ;;\n"
        << "        argument)\n"
        << "            curcontext=${curcontext%:*:*}:" << command.id() << "-$words[1]:\n"
        << "            case $words[1] in\n";
    // Hidden members are dispatched too, though the list above omits them, so their arguments
    // complete once the name is typed.
    for (const Command& member : command.members) {
        out << "                " << plain_word(member.path.back()) << ") " << function_name(member)
            << " && ret=0 ;;\n";
    }
    out << "            esac ;;\n    esac\n    return ret\n}\n\n";
}

}  // namespace

std::string zsh_completion(const CommandModel& model) {
    std::ostringstream out;
    out << "#compdef tarvik\n"
        << "# zsh completion for tarvik. Generated from tarvik's command tree at build time;\n"
        << "# edit the program, not this file.\n\n";
    const std::vector<const Command*> commands = all_commands(model.root);
    // Members before their groups; the root, _tarvik itself, last.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        if ((*it)->is_group()) {
            group_function(out, model, **it);
        } else {
            leaf_function(out, model, **it);
        }
    }
    // When zsh autoloads the file, the first call runs this whole text, so _tarvik must be called
    // here; when the file is sourced, the function is only registered.
    out << "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
        << "    _tarvik \"$@\"\n"
        << "else\n"
        << "    compdef _tarvik tarvik\n"
        << "fi\n";
    return out.str();
}

}  // namespace docgen
