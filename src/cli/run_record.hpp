#pragma once
// The record of a run (the `events` setting): JSON Lines appended to a
// file, or written to the error stream for "-", one object per event as it
// happens, each line written whole in one write, so a run killed mid-way
// leaves every line it had written readable. The events and their members
// are in docs/events.md. Without the setting nothing is written.
//
// One run, one record: the command layer names the run (run_command), the
// frame opens the record before the first request, the steps of upload
// and download add what happens to each file, and the program ends it with
// the exit status once standard output has been checked (cli/app).

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/config/setting_values.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/transfer/attempts.hpp"

namespace cli::run_record {

/// What became of one file in this run.
enum class Outcome { Fetched, Kept, Reused, Uploaded, Failed };

struct FileOutcome {
    Outcome outcome = Outcome::Fetched;
    std::string model_path;              // as listed, or as the upload plan names it
    std::string local_path;              // as the command shows it; empty when there is none
    std::optional<int64_t> bytes;        // the file's size, when known
    int64_t bytes_this_run = 0;          // what crossed the network for it in this run
    bool md5_checked = false;            // its content was checked against a listed MD5
    int attempts = 0;                    // 1 once a request went for it, plus one per retry of any of them
    double seconds = 0;                  // from its first request to its end
    std::exception_ptr failure;          // why it failed (Failed only)
};

/// Names the run before its command runs: the command ("models download")
/// and the model, when it has one. The run's time counts from here.
void name_run(std::string command, std::optional<std::string> model);

/// Opens the record the settings name, if any, and writes the start: the
/// command, the model, the version, the environment and the settings in
/// force (never the API key). A path that cannot be opened for appending is
/// a FileSystemError, before the command sends anything. A new file gets
/// mode 0600; an existing one keeps its own.
void open(const tarvik::config::SettingValues& values, std::string_view environment);

/// Whether a record is being written.
bool active();

void file(const FileOutcome& outcome);

/// Another attempt of a request about `subject` (a file's model path, or
/// the request itself) is coming.
void retry(std::string_view subject, const tarvik::retry::Notice& notice);

/// The failure that ended the run, for the summary; the first one stays.
void failed(const tarvik::Error& failure);

/// Ends the record with the summary: files by outcome, bytes, seconds, the
/// exit status and the failure given to failed(), if any. Idempotent.
void finish(int exit_status);

/// Seconds since `since`.
double seconds_since(std::chrono::steady_clock::time_point since);

}  // namespace cli::run_record
