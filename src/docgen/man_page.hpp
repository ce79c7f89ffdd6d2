#pragma once
// The manual page tarvik(1), in roff, from the command tree.

#include <string>

#include "docgen/command_model.hpp"

namespace docgen {

/// `date` goes into the page's title line ("2026-12-16"); `version` names the
/// package ("0.1.4").
std::string man_page(const CommandModel& model, const std::string& date, const std::string& version);

}  // namespace docgen
