// Settings given outside ~/.ZAVR/server.conf, as the user runs the binary:
// the API key from TARVIK_API_KEY, and a CA bundle from ca_bundle or
// TARVIK_CA_BUNDLE that is checked before anything is sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.hpp"
#include "support/test_constants.hpp"
#include "support/test_server.hpp"
#include "support/tls_authority.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the binary with settings from server.conf, from environment variables or from both, and
// checks which of them took effect. The fixture gives each test a home directory of its own and a
// local server that remembers its requests, so a test can tell from the apikey header which key
// was used, and from an empty list that a command stopped before sending. Output is checked by
// searching it for fragments, and rows of the doctor's table are cut out by key_row() and cell().
// Loops over several cases rewrite or remove the configuration and clear the requests where the
// next case depends on it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The two keys differ so that a sent header tells its source. The test of hidden output also
// searches for the opening "env-key-", so that part must stay in step with this value.
constexpr const char* ENV_KEY = "env-key-0123456789";
constexpr const char* FILE_KEY = "file-key-abcdefghij";
// Ends with its newline, so a test can ask with ends_with() that this is the very last line of the
// output.
const std::string SOURCE_LINE = "API Key 来源 / API key source: the environment variable TARVIK_API_KEY\n";

// The doctor's row of the API key, as printed.
std::string key_row(const std::string& out) {
    // Takes the text from the label to the end of its line, padding included, so that two runs can
    // be compared as printed.
    const size_t at = out.find("API Key / API Key");
    return at == std::string::npos ? "<no row>" : out.substr(at, out.find('\n', at) - at);
}

// The value cell of the doctor's row `item`, without its padding.
std::string cell(const std::string& out, const std::string& item) {
    const size_t at = out.find(item);
    if (at == std::string::npos) return "<no row " + item + ">";
    std::string line = out.substr(at, out.find('\n', at) - at);
    const std::string bar = "│";
    // The bar is three bytes in UTF-8, hence its size and not 1. The first bar after the label
    // opens the cell and the last one closes it, so "Status / 状态 │ OK   │" becomes " OK   " and
    // then "OK" once trimmed. The row needs both bars after its label; a cell of nothing but
    // spaces gives "".
    line.erase(0, line.find(bar) + bar.size());
    line.erase(line.rfind(bar));
    const size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// The lock is declared before the server, so the port is reserved before anything listens on it
// and released after the server has stopped. The constructor's model list is enough for "models
// list" to succeed; tests of other commands add their own answers.
class ServiceSettings : public ::testing::Test {
protected:
    ServiceSettings() : lock(testing_support::LOCAL_PORT), server(testing_support::LOCAL_PORT) {
        server.on_json("GET", "/znt/api/model/cli/models", R"({"code":0,"data":[{"modelName":"m"}]})");
    }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env) {
        return run_tarvik(args, {.home = home.path(), .env = std::move(env)});
    }

    // One entry for each apikey header over all requests, in order. A comparison with a list of
    // one key therefore also demands that exactly one such header was sent.
    std::vector<std::string> sent_keys() const {
        std::vector<std::string> keys;
        for (const auto& request : server.requests()) {
            for (const auto& value : request.header_values("apikey")) keys.push_back(value);
        }
        return keys;
    }

    PortLock lock;
    TestServer server;
    TempDir home;
};

// What libcurl refuses with "error setting certificate file": a PEM block
// that holds no certificate.
const std::string MARKERS_WITHOUT_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

}  // namespace

TEST_F(ServiceSettings, TheKeyComesFromTarvikApiKeyWhenSetAndNotEmpty) {
    struct Case {
        const char* name;
        std::string conf;  // "-": no file at all
        std::optional<std::string> variable;
        int status;
        std::string sent;  // the apikey header; "" when nothing may be sent
    };
    const Case cases[] = {
        {"only the variable, no file", "-", ENV_KEY, 0, ENV_KEY},
        {"the variable wins over the file", std::string("apikey=") + FILE_KEY + "\n", ENV_KEY, 0, ENV_KEY},
        {"a file without a key", "# nothing\n", ENV_KEY, 0, ENV_KEY},
        {"an empty variable leaves the file's key", std::string("apikey=") + FILE_KEY + "\n", "", 0, FILE_KEY},
        {"an empty variable and no file", "-", "", 1, ""},
        {"no variable, the file", std::string("apikey=") + FILE_KEY + "\n", std::nullopt, 0, FILE_KEY},
    };
    for (const Case& c : cases) {
        // Removes what the case before left behind; without this the cases marked "-" would still
        // find a key in the file.
        fs::remove_all(home.path() / ".ZAVR");
        if (c.conf != "-") write_server_conf(home.path(), c.conf);
        server.clear_requests();
        std::map<std::string, std::string> env;
        // An absent optional leaves the variable unset, while "" sets it to an empty value. The
        // cases need both, because an empty variable must behave as if it were not there.
        if (c.variable) env["TARVIK_API_KEY"] = *c.variable;
        const RunResult result = run({"models", "list", "--debug", "local"}, env);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        // Only the case with an empty variable and no file comes here: no request may go out, and
        // the error must be the one for a missing configuration file.
        if (c.sent.empty()) {
            EXPECT_TRUE(server.requests().empty()) << c.name;
            EXPECT_TRUE(contains(result.err, "配置文件不存在")) << c.name << ": " << result.err;
        } else {
            EXPECT_EQ(sent_keys(), std::vector<std::string>{c.sent}) << c.name;
        }
    }
}

TEST_F(ServiceSettings, TheDoctorMasksAVariableKeyLikeAFileKeyAndNamesItsSource) {
    // The same key from the file: the row the variable's key must match.
    write_server_conf(home.path(), std::string("apikey=") + ENV_KEY + "\n");
    const RunResult from_file = run({"doctor"}, {});
    ASSERT_EQ(from_file.status, 0) << from_file.out;
    // With the key from the file the doctor does not mention the variable at all, so the source
    // line below appears only when the variable is in use.
    EXPECT_FALSE(contains(from_file.out, "TARVIK_API_KEY"));

    fs::remove_all(home.path() / ".ZAVR");
    const RunResult only_variable = run({"doctor"}, {{"TARVIK_API_KEY", ENV_KEY}});
    EXPECT_EQ(only_variable.status, 0) << only_variable.out;
    EXPECT_EQ(key_row(only_variable.out), key_row(from_file.out));
    EXPECT_EQ(cell(only_variable.out, "Status / 状态"), "OK") << only_variable.out;
    // The status is OK although the file does not exist: a key from the variable is enough.
    EXPECT_EQ(cell(only_variable.out, "Exists / 是否存在"), "no") << only_variable.out;
    // The table ends, then the one line that says where the key came from.
    EXPECT_TRUE(contains(only_variable.out, "┘\n" + SOURCE_LINE)) << only_variable.out;
    EXPECT_TRUE(only_variable.out.ends_with(SOURCE_LINE)) << only_variable.out;

    // The file now holds a different key. The row can equal that of the first run only if the
    // doctor shows the variable's key and not the file's.
    write_server_conf(home.path(), std::string("apikey=") + FILE_KEY + "\n");
    const RunResult both = run({"doctor"}, {{"TARVIK_API_KEY", ENV_KEY}});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(key_row(both.out), key_row(from_file.out));
    EXPECT_TRUE(contains(both.out, SOURCE_LINE));
}

TEST_F(ServiceSettings, AKeyFromTheVariableNeverAppearsInAnyOutput) {
    server.on("GET", "/znt/api/model/cli/models/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
    });
    // A refusal told by the code in the JSON body, beside the plain-text 500 above, so that two
    // different error paths get the chance to print the key.
    server.on_json("GET", "/znt/api/model/cli/models/refused", R"({"code":401,"message":"bad key"})");
    const std::vector<std::vector<std::string>> commands = {
        {"models", "list", "--debug", "local"},
        {"models", "detail", "broken", "--debug", "local"},
        {"models", "detail", "refused", "--debug", "local"},
        {"doctor", "--debug", "local"},
        {"doctor", "--debug", ""},
        {"config", "show", "--debug", "local"},
        {"models", "list", "--debug", "nowhere"},
    };
    for (const auto& command : commands) {
        const RunResult result = run(command, {{"TARVIK_API_KEY", ENV_KEY}});
        // Reads three words of every command, so each entry in the list above needs at least
        // three.
        const std::string where = command[0] + " " + command[1] + " " + command[2];
        EXPECT_FALSE(contains(result.out, ENV_KEY)) << where << ":\n" << result.out;
        EXPECT_FALSE(contains(result.err, ENV_KEY)) << where << ":\n" << result.err;
        // Nor its first part: nothing beyond what the doctor's mask shows.
        EXPECT_FALSE(contains(result.out + result.err, "env-key-")) << where;
    }
    // Shows that the key was really in use during these runs; otherwise output without it would
    // prove nothing.
    EXPECT_FALSE(sent_keys().empty());
}

TEST_F(ServiceSettings, AnUnusableCaBundleStopsEveryServiceCommandBeforeAnyRequest) {
    TempDir files;
    write_file(files / "no-certificate.pem", "just text\n");
    write_file(files / "markers-only.pem", MARKERS_WITHOUT_CERTIFICATE);
    // The upload needs a file that exists, or it could fail for that reason instead of for the
    // bundle.
    write_file(files / "local.bin", "content");
    // A directory passes a check for mere existence, so it is expected as an invalid value and not
    // as a missing file.
    fs::create_directory(files / "a-directory");
    write_server_conf(home.path(), std::string("apikey=") + FILE_KEY + "\n");
    struct Bundle {
        std::string path;
        bool in_file;  // ca_bundle in server.conf, else TARVIK_CA_BUNDLE
        std::string kind;
    };
    const Bundle bundles[] = {
        {(files / "missing.pem").string(), false, "FileNotFoundError"},
        {(files / "no-certificate.pem").string(), false, "InvalidValueError"},
        {(files / "markers-only.pem").string(), false, "InvalidValueError"},
        {(files / "a-directory").string(), false, "InvalidValueError"},
        {(files / "missing.pem").string(), true, "FileNotFoundError"},
        {(files / "no-certificate.pem").string(), true, "InvalidValueError"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"models", "list"},
        {"models", "detail", "m"},
        {"models", "download", "m", "-o", (files / "out").string()},
        {"models", "upload", "m", (files / "local.bin").string()},
        {"models", "delete-path", "m", "p"},
        {"models", "delete", "m"},
    };
    for (const Bundle& bundle : bundles) {
        // Rewrites the whole file for each bundle, so a ca_bundle line from one case does not
        // carry over into a case that uses the variable.
        write_server_conf(home.path(), std::string("apikey=") + FILE_KEY + "\n" +
                                           (bundle.in_file ? "ca_bundle=" + bundle.path + "\n" : ""));
        std::map<std::string, std::string> env;
        if (!bundle.in_file) env["TARVIK_CA_BUNDLE"] = bundle.path;
        // Each command is copied, since the options are appended to it; with a reference the list
        // would grow by two words for every bundle.
        for (auto command : commands) {
            command.insert(command.end(), {"--debug", "local"});
            const std::string where = bundle.path + (bundle.in_file ? " (file) " : " (variable) ") + command[1];
            server.clear_requests();
            const RunResult result = run(command, env);
            EXPECT_EQ(result.status, 1) << where << ": " << result.err;
            EXPECT_TRUE(contains(result.err, bundle.kind)) << where << ": " << result.err;
            EXPECT_TRUE(contains(result.err, bundle.path)) << where << ": " << result.err;
            // The message has to name the setting the path came from, so that the user knows
            // whether to correct the file or the variable.
            EXPECT_TRUE(contains(result.err, bundle.in_file ? "'ca_bundle' in " : "TARVIK_CA_BUNDLE"))
                << where << ": " << result.err;
            EXPECT_TRUE(server.requests().empty()) << where;
            // Debug output is switched on for these commands, so its absence shows that they
            // stopped before the first thing it would report.
            EXPECT_FALSE(contains(result.out, "[debug]")) << where;
        }
    }
}

TEST_F(ServiceSettings, ACaBundleIsUsedForPlainHttpToo) {
    // The local environment is plain HTTP: a usable bundle changes nothing.
    TempDir files;
    // A real CA certificate is needed here, as the bundle is checked even though the connection
    // will not use it.
    const SignedServerFiles tls = write_ca_signed_certificate(files.path());
    write_server_conf(home.path(), std::string("apikey=") + FILE_KEY + "\n");
    const RunResult result = run({"models", "list", "--debug", "local"},
                                 {{"TARVIK_CA_BUNDLE", tls.ca_certificate.string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    // Exactly one request, so the command went through to the server and was not repeated.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ServiceSettings, TheDoctorNamesTheCaBundleOrWhyItIsRefused) {
    TempDir files;
    const SignedServerFiles tls = write_ca_signed_certificate(files.path());
    write_file(files / "no-certificate.pem", "just text\n");
    write_file(files / "markers-only.pem", MARKERS_WITHOUT_CERTIFICATE);
    // Some of the expected lines stop after "in ", where the path of the configuration file
    // follows; that path lies in a temporary home and changes with every run.
    struct Case {
        const char* name;
        std::string conf_extra;
        std::map<std::string, std::string> env;
        std::string status;
        std::string line;  // after the table
    };
    const std::string good = tls.ca_certificate.string();
    const std::string bad = (files / "no-certificate.pem").string();
    const std::string markers = (files / "markers-only.pem").string();
    const Case cases[] = {
        {"usable, from the file", "ca_bundle=" + good + "\n", {}, "OK",
         "CA 证书 / CA bundle: " + good + " (from 'ca_bundle' in "},
        {"usable, from the variable", "", {{"TARVIK_CA_BUNDLE", good}}, "OK",
         "CA 证书 / CA bundle: " + good + " (from the environment variable TARVIK_CA_BUNDLE)"},
        {"no certificate in it", "", {{"TARVIK_CA_BUNDLE", bad}}, "WARN",
         "CA 证书文件无效 / invalid CA bundle: '" + bad + "' (from the environment variable TARVIK_CA_BUNDLE) "
         "holds no PEM certificate"},
        {"the markers of a certificate around what is none", "", {{"TARVIK_CA_BUNDLE", markers}}, "WARN",
         "CA 证书文件无效 / invalid CA bundle: '" + markers + "' (from the environment variable TARVIK_CA_BUNDLE) "
         "holds no PEM certificate"},
        {"missing", "ca_bundle=" + bad + ".gone\n", {}, "WARN",
         "CA 证书文件不存在 / CA bundle not found: '" + bad + ".gone' (from 'ca_bundle' in "},
        {"empty in the file", "ca_bundle=\n", {}, "WARN", "CA 证书文件无效 / invalid CA bundle: \"\" from 'ca_bundle'"},
    };
    for (const Case& c : cases) {
        write_server_conf(home.path(), std::string("apikey=") + FILE_KEY + "\n" + c.conf_extra);
        const RunResult result = run({"doctor"}, c.env);
        // A bundle that is refused lowers the status cell to WARN but not the exit status: the
        // doctor reports the problem and still ends with 0.
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.out;
        EXPECT_EQ(cell(result.out, "Status / 状态"), c.status) << c.name << ":\n" << result.out;
        // The corner is the last character of the table, so the line about the bundle must follow
        // it directly with nothing in between.
        EXPECT_TRUE(contains(result.out, "┘\n" + c.line)) << c.name << ":\n" << result.out;
    }
}
