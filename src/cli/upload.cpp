#include "cli/handlers.hpp"
#include "cli/not_available.hpp"

namespace cli {

void upload_model(const std::string&, const std::string&, const OptText&, int64_t, const OptText&) {
    throw NotAvailableError("models upload");
}

}  // namespace cli
