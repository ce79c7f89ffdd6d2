#include "cli/handlers.hpp"
#include "cli/not_available.hpp"

namespace cli {

void detail_model(const std::string&, const OptText&, const OptText&) { throw NotAvailableError("models detail"); }

}  // namespace cli
