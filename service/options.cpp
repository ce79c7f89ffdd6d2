/*
 * Turns the command line into an Options value, or into a printed message and an exit status.
 * CLI11 writes most values straight into the fields of one Options object, whose initial values
 * serve as the defaults shown in the help. Values that need a second look, the key file and two of
 * the fault switches, go into locals first and are moved over once parsing has succeeded. Errors
 * found in that later step are thrown as CLI11 errors too, so they end the same way as a mistyped
 * option.
 */
#include "options.hpp"

#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

namespace svc {
namespace {

// Takes only the first line and strips carriage returns, spaces and tabs from its end, so a file
// saved with CRLF line ends gives the same key as one without. White space at the front stays part
// of the key.
std::string read_key_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw CLI::ValidationError("--api-key-file", "cannot read " + path);
    std::string key;
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key.empty()) throw CLI::ValidationError("--api-key-file", "the first line of " + path + " is empty");
    return key;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv, int& exit_code) {
    Options options;
    std::string key_file;
    CLI::App app(
        "tarvik-local-service: a local stand-in for the model-repository service, for development and tests.\n"
        "It is NOT a production server: one process, no accounts, one API key, plain HTTP.\n"
        "Point tarvik at it with `--debug local` (http://127.0.0.1:8585).",
        "tarvik-local-service");
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on")->check(CLI::Range(1, 65535))->capture_default_str();
    app.add_option("--data-dir", options.data_dir, "Directory that holds models, files and upload sessions (created when missing)")
        ->required();
    auto* key = app.add_option("--api-key", options.api_key,
                               "The API key every request must carry in its apikey header (this or --api-key-file is required)");
    auto* key_from_file = app.add_option("--api-key-file", key_file,
                                         "Read the API key from the first line of this file (keeps it out of ps)")
                              ->check(CLI::ExistingFile);
    // Giving both options is a usage error, so no order of precedence between them is needed.
    key->excludes(key_from_file);
    app.add_option("--create-model", options.create_models, "Create this model at start when missing (repeatable)");
    app.add_option("--user", options.user, "Name shown as the creator of models")->capture_default_str();
    app.add_flag("--quiet", options.quiet, "Print nothing but warnings and errors: no start-up lines, no request log");
    app.add_option("--threads", options.connections.threads,
                   "Worker threads; each open connection holds one while it lasts. The default serves two clients\n"
                   "running tarvik's largest jobs setting (32 connections each) at once; connections beyond the\n"
                   "workers wait in a listen backlog of " +
                       std::to_string(options.connections.backlog) + " until a worker is free")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    app.add_option("--keep-alive-timeout", options.connections.keep_alive_seconds,
                   "Seconds an idle keep-alive connection keeps its worker before it is closed")
        ->check(CLI::Range(1, 3600))
        ->type_name("SECONDS")
        ->capture_default_str();

    const std::string faults = "Fault switches (tests only; off by default)";
    // These two land in plain locals because their Options fields are optional: whether the switch
    // was given is asked of the option's count, not read from the value. `--fault-cut-content 0`
    // therefore still sets a cut after 0 bytes, where a test for zero would take it as switched
    // off.
    uint64_t cut_after = 0;
    int64_t fail_part = 0;
    auto* cut_option = app.add_option("--fault-cut-content", cut_after,
                   "Close the connection after BYTES bytes of the first file-content answer")
        ->group(faults)
        ->type_name("BYTES");
    auto* fail_option = app.add_option("--fault-fail-part", fail_part,
                   "Refuse the first upload of part number N (any file) with HTTP 500")
        ->group(faults)
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app.add_flag("--fault-ignore-range", options.faults.ignore_range,
                 "Ignore Range headers: always answer 200 with the whole file")
        ->group(faults);
    app.add_flag("--fault-alter-content", options.faults.alter_content,
                 "Alter the first byte of the first file-content answer (same length, other bytes)")
        ->group(faults);
    app.add_flag("--fault-list-without-hash", options.faults.list_without_hash,
                 "List files without their contentHash, so downloads have nothing to check")
        ->group(faults);

    // The key checks stand inside the try block because ValidationError and RequiredError are both
    // ParseErrors, so the handler below prints them like any other usage error.
    try {
        app.parse(argc, argv);
        if (cut_option->count() > 0) options.faults.cut_content_after = cut_after;
        if (fail_option->count() > 0) options.faults.fail_part = fail_part;
        if (!key_file.empty()) options.api_key = read_key_file(key_file);
        // Checked by hand, since neither key option can be marked required while the other may
        // replace it. This also refuses an empty text given to --api-key.
        if (options.api_key.empty()) throw CLI::RequiredError("--api-key or --api-key-file");
    } catch (const CLI::ParseError& error) {
        // Help arrives here as an exception as well. app.exit() prints the text and returns 0 for
        // help but a code of its own for each kind of error, which is reduced to 2: `--help` ends
        // with 0, `--port 70000` with 2.
        exit_code = app.exit(error) == 0 ? 0 : 2;
        return std::nullopt;
    }
    return options;
}

}  // namespace svc
