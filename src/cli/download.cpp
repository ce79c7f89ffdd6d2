#include "cli/handlers.hpp"
#include "cli/not_available.hpp"

namespace cli {

void download_model(const std::string&, const OptText&, const std::string&, const OptText&, const OptText&) {
    throw NotAvailableError("models download");
}

}  // namespace cli
