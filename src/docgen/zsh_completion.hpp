#pragma once
// The zsh completion function _tarvik, from the command tree.

#include <string>

#include "docgen/command_model.hpp"

namespace docgen {

std::string zsh_completion(const CommandModel& model);

}  // namespace docgen
