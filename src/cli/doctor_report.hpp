#pragma once
// The configuration doctor: inspects ~/.ZAVR/server.conf and the selected
// environment without building a client, and prints one diagnosis table.

#include <optional>
#include <string>
#include <string_view>

#include "console/table.hpp"
#include "tarvik/config/config.hpp"

namespace cli::doctor_report {

enum class DoctorStatus { Ok, Warn, Fail };

/// Fail when the inspection carries an error, Warn when lines were ignored
/// or a setting would be refused, otherwise Ok.
DoctorStatus doctor_status(const tarvik::config::ConfigInspection& inspection);

/// The status as the table shows it: "OK", "WARN" or "FAIL".
std::string_view status_text(DoctorStatus status);

/// The diagnosis table with its eight rows.
console::Table diagnosis_table(const tarvik::config::ConfigInspection& inspection, const std::string& env_name,
                               const std::string& server);

/// Prints the diagnosis; on FAIL, the explanation and then ExitRequest{1}.
/// An unknown environment name and a failed existence test leave it before
/// anything is printed.
void run_doctor(const std::optional<std::string>& debug);

/// Same length in code points: under 16 all asterisks, otherwise the first
/// and last 4 around asterisks. Bytes that are not UTF-8 count one each.
std::string mask_secret(std::string_view secret);

}  // namespace cli::doctor_report
