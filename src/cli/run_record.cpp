/*
 * Keeps one process-wide run and writes its events as JSON Lines. name_run sets the command and
 * model, and open must follow it because the start line carries both; after that file and retry
 * append lines, file also adding to the totals that finish writes in the summary. They reach the
 * same Run through run(), and active() turns file, retry and finish into no-ops while no record is
 * open or once the summary is out. Lines share the head built by event() and leave through
 * write_line.
 */
#include "cli/run_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/failure_report.hpp"
#include "tarvik/config/setting_table.hpp"
#include "tarvik/config/version.hpp"

namespace cli::run_record {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

/// The version of the record's layout; every line carries it.
constexpr int SCHEMA = 1;

/// The record's file descriptor: its own file, closed at exit, or the error
/// stream, left open.
class RecordFd {
public:
    RecordFd() = default;
    RecordFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~RecordFd() { reset(); }
    RecordFd(const RecordFd&) = delete;
    RecordFd& operator=(const RecordFd&) = delete;
    RecordFd& operator=(RecordFd&& other) noexcept {
        // Closes the descriptor held so far, then takes the other's and leaves -1 there, so the
        // temporary from open_record closes nothing when it is destroyed.
        reset();
        fd_ = std::exchange(other.fd_, -1);
        owned_ = other.owned_;
        return *this;
    }
    int fd() const { return fd_; }
    void reset() {
        if (fd_ >= 0 && owned_) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool owned_ = false;
};

struct Run {
    std::string command;
    std::optional<std::string> model;
    Clock::time_point started = Clock::now();
    RecordFd record;
    bool finished = false;
    Json failure;  // null while none ended the run
    std::map<Outcome, int> files;
    int64_t bytes = 0;
    int64_t bytes_this_run = 0;
};

Run& run() {
    // Built at the first call and destroyed at normal exit, where ~RecordFd closes a record that
    // finish did not.
    static Run the_run;
    return the_run;
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Fetched: return "fetched";
        case Outcome::Kept: return "kept";
        case Outcome::Reused: return "reused";
        case Outcome::Uploaded: return "uploaded";
        case Outcome::Failed: return "failed";
    }
    return "failed";
}

// "2027-01-03T10:09:32.123Z"
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // tm_year counts from 1900 and tm_mon from 0, so 127 and 0 print as 2027-01.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

Json event(const char* name) {
    Json line = Json::object();
    line["schema"] = SCHEMA;
    line["event"] = name;
    line["time"] = utc_now();
    return line;
}

// One line in one write, so nothing of it waits in a buffer. A record that
// stops taking lines (a full disk) does not stop the run it records.
void write_line(const Json& line) {
    const int fd = run().record.fd();
    if (fd < 0) return;
    // Indent -1 keeps the object on one line, and the replace handler turns invalid UTF-8,
    // possible in a file path, into U+FFFD where the default handler would throw.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    size_t written = 0;
    while (written < text.size()) {
        // A short write continues from the first unsent byte: after 40 of 100 bytes the next call
        // offers 60. EINTR repeats the call, and other errors drop the rest of the line.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

Json failure_json(const tarvik::Error& failure) {
    return Json{{"kind", failure.kind()}, {"message", failure.what()}};
}

Json failure_json(std::exception_ptr failure) {
    if (!failure) return nullptr;
    try {
        // Two levels are needed because a handler does not catch what a sibling handler throws: a
        // tarvik::Error raised by rethrow_as_named in the inner one is caught by the outer.
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            rethrow_as_named();
        }
    } catch (const tarvik::Error& named) {
        return failure_json(named);
    }
    return nullptr;
}

// Each setting as it holds for this run: its accepted value, else its
// default (null when it has none). The required ones (the API key) are
// never written, nor a value the command does not accept.
Json settings_in_force(const tarvik::config::SettingValues& values) {
    using tarvik::config::ValueRule;
    Json settings = Json::object();
    for (const tarvik::config::Setting& row : tarvik::config::SETTINGS()) {
        if (row.required) continue;
        const auto given = values.given(row);
        // A refused value is left out together with its key, which differs from null: null marks
        // an empty value of a setting that is not text.
        if (given && !row.rule.accepts(given->value)) continue;
        const std::string value = given ? given->value : std::string(row.default_value);
        if (value.empty() && row.rule.kind != ValueRule::Kind::Text) {
            settings[std::string(row.key)] = nullptr;
        } else if (row.rule.kind == ValueRule::Kind::WholeNumber) {
            // The dereference relies on the value having passed accepts or being the table's own
            // default; empty ones became null above.
            settings[std::string(row.key)] = *row.rule.whole_number(value);
        } else {
            settings[std::string(row.key)] = value;
        }
    }
    return settings;
}

RecordFd open_record(const std::string& path) {
    if (path == "-") return RecordFd(STDERR_FILENO, false);
    // O_APPEND puts each write at the file's current end, so lines of earlier runs stay; O_CLOEXEC
    // keeps the descriptor out of programs started with exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        throw tarvik::FileSystemError(fmt::format("无法写入事件记录 / cannot write the events record '{}': {}", path,
                                                  std::strerror(errno)));
    }
    return RecordFd(fd, true);
}

}  // namespace

void name_run(std::string command, std::optional<std::string> model) {
    run().command = std::move(command);
    run().model = std::move(model);
    run().started = Clock::now();
}

void open(const tarvik::config::SettingValues& values, std::string_view environment) {
    const std::optional<std::string> path = values.events();
    if (!path) return;
    run().record = open_record(*path);
    Json line = event("start");
    line["command"] = run().command;
    line["model"] = run().model ? Json(*run().model) : Json(nullptr);
    line["version"] = std::string(tarvik::PACKAGE_VERSION);
    line["environment"] = std::string(environment);
    line["settings"] = settings_in_force(values);
    write_line(line);
}

bool active() { return run().record.fd() >= 0 && !run().finished; }

void file(const FileOutcome& outcome) {
    if (!active()) return;
    Run& r = run();
    ++r.files[outcome.outcome];
    // An unknown size adds 0 to the total, yet this file's line shows it as null.
    r.bytes += outcome.bytes.value_or(0);
    r.bytes_this_run += outcome.bytes_this_run;
    Json line = event("file");
    line["outcome"] = outcome_name(outcome.outcome);
    line["model_path"] = outcome.model_path;
    line["local_path"] = outcome.local_path.empty() ? Json(nullptr) : Json(outcome.local_path);
    line["bytes"] = outcome.bytes ? Json(*outcome.bytes) : Json(nullptr);
    line["bytes_this_run"] = outcome.bytes_this_run;
    line["md5_checked"] = outcome.md5_checked;
    line["attempts"] = outcome.attempts;
    line["seconds"] = outcome.seconds;
    if (outcome.outcome == Outcome::Failed) line["failure"] = failure_json(outcome.failure);
    write_line(line);
}

void retry(std::string_view subject, const tarvik::retry::Notice& notice) {
    if (!active()) return;
    Json line = event("retry");
    line["subject"] = std::string(subject);
    line["retry"] = notice.retry;
    line["retries"] = notice.retries;
    line["wait_seconds"] = static_cast<double>(notice.wait.count()) / 1000.0;
    line["cause"] = notice.cause;
    write_line(line);
}

void failed(const tarvik::Error& failure) {
    // Not guarded by active(), so a failure noted before the record opens is kept for the summary
    // too.
    if (run().failure.is_null()) run().failure = failure_json(failure);
}

void finish(int exit_status) {
    if (!active()) return;
    Run& r = run();
    Json files = Json::object();
    // A fixed list instead of the map's entries, so an outcome that no file had still appears, as
    // 0.
    for (const Outcome outcome :
         {Outcome::Fetched, Outcome::Kept, Outcome::Reused, Outcome::Uploaded, Outcome::Failed}) {
        files[outcome_name(outcome)] = r.files[outcome];
    }
    Json line = event("summary");
    line["command"] = r.command;
    line["files"] = std::move(files);
    line["bytes"] = r.bytes;
    line["bytes_this_run"] = r.bytes_this_run;
    line["seconds"] = seconds_since(r.started);
    line["exit_status"] = exit_status;
    line["failure"] = r.failure;
    write_line(line);
    // From here active() is false, so a second finish returns at its first line and late file or
    // retry calls add nothing.
    r.finished = true;
    r.record.reset();
}

double seconds_since(std::chrono::steady_clock::time_point since) {
    // Cut to whole milliseconds: 1234.9 ms gives 1.234.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    return static_cast<double>(elapsed.count()) / 1000.0;
}

}  // namespace cli::run_record
