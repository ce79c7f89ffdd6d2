// doctor, and its hidden aliases config check / config show.
#include "cli/doctor_report.hpp"
#include "cli/handlers.hpp"

namespace cli {

void doctor(const OptText& debug) { doctor_report::run_doctor(debug); }
void config_check(const OptText& debug) { doctor_report::run_doctor(debug); }
void config_show(const OptText& debug) { doctor_report::run_doctor(debug); }

}  // namespace cli
