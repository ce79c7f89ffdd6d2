#include "cli/handlers.hpp"
#include "cli/not_available.hpp"

namespace cli {

void doctor(const OptText&) { throw NotAvailableError("doctor"); }
void config_check(const OptText& debug) { doctor(debug); }
void config_show(const OptText& debug) { doctor(debug); }

}  // namespace cli
