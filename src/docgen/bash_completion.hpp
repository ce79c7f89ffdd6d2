#pragma once
// The bash completion script, from the command tree.

#include <string>

#include "docgen/command_model.hpp"

namespace docgen {

std::string bash_completion(const CommandModel& model);

}  // namespace docgen
