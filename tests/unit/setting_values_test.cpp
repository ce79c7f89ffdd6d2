// The settings of one command: variable over file over default, each
// checked only when asked for, from one reading of the file.
#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/tls_authority.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/config/setting_values.hpp"

using namespace tarvik::config;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Only a name to appear in messages: the tests that use it hand over ready-made maps, so no file
// has to exist there.
const std::filesystem::path CONF_PATH = "/h/.ZAVR/server.conf";

// Returns the text of the refusal for jobs. An accepted value gives "<accepted>", which matches no
// expected message and so shows up as a failed comparison. Exceptions of other types pass through
// and fail the test.
std::string refusal_of(const SettingValues& values) {
    try {
        values.transfer_jobs();
    } catch (const tarvik::InvalidValueError& e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

// The row with "abc" in the file and "2" in the variable shows that the losing source is not even
// checked. With neither given, the number comes from the table's default, "1".
TEST(SettingValues, JobsComeFromTheVariableElseTheFileElseTheDefault) {
    struct Case {
        const char* name;
        ConfigMap conf;
        VariableMap variables;
        int jobs;
    };
    const Case cases[] = {
        {"nothing given", {{"apikey", "k"}}, {}, 1},
        {"file", {{"jobs", "3"}}, {}, 3},
        {"variable", {}, {{"TARVIK_JOBS", "7"}}, 7},
        {"variable wins", {{"jobs", "3"}}, {{"TARVIK_JOBS", "2"}}, 2},
        {"variable wins over a refused file value", {{"jobs", "abc"}}, {{"TARVIK_JOBS", "2"}}, 2},
        {"leading zero", {{"jobs", "04"}}, {}, 4},
        {"upper bound", {}, {{"TARVIK_JOBS", "32"}}, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SettingValues(c.conf, c.variables, CONF_PATH).transfer_jobs(), c.jobs) << c.name;
    }
}

// The source that wins is the one that is refused: with "4" in the file and "x" in the variable,
// the good file value does not step in. A variable that is set but empty counts as given, so it is
// refused too instead of falling back.
TEST(SettingValues, RefusedJobsNameTheValueAndWhereItCameFrom) {
    struct Case {
        ConfigMap conf;
        VariableMap variables;
        std::string shown_and_source;
    };
    const Case cases[] = {
        {{}, {{"TARVIK_JOBS", "0"}}, "\"0\" from the environment variable TARVIK_JOBS"},
        {{}, {{"TARVIK_JOBS", ""}}, "\"\" from the environment variable TARVIK_JOBS"},
        {{{"jobs", "4"}}, {{"TARVIK_JOBS", "x"}}, "\"x\" from the environment variable TARVIK_JOBS"},
        {{{"jobs", "33"}}, {}, "\"33\" from 'jobs' in /h/.ZAVR/server.conf"},
        {{{"jobs", ""}}, {}, "\"\" from 'jobs' in /h/.ZAVR/server.conf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal_of(SettingValues(c.conf, c.variables, CONF_PATH)),
                  "并发传输数无效 / invalid number of concurrent transfers: " + c.shown_and_source +
                      "; allowed: a whole number from 1 to 32");
    }
}

TEST(SettingValues, TheKeyIsCheckedApartFromTheTransferSettings) {
    // Both sources of jobs are bad here, so this line also shows that building the object checks
    // nothing; a check in the constructor would throw before the key is asked for.
    const SettingValues usable({{"apikey", "k"}, {"jobs", "abc"}}, {{"TARVIK_JOBS", "abc"}}, CONF_PATH);
    EXPECT_EQ(usable.api_key(), "k");  // a refused jobs value does not stop the other commands
    // Three ways to have no key: no entry, an empty one, and one in capitals, since names in the
    // file match only in their exact case.
    for (const ConfigMap& conf : {ConfigMap{}, ConfigMap{{"apikey", ""}}, ConfigMap{{"APIKEY", "k"}}}) {
        const SettingValues keyless(conf, {}, CONF_PATH);
        try {
            keyless.api_key();
            // Reached only if api_key() returned; without it a missing key that went unnoticed
            // would pass the test.
            ADD_FAILURE();
        } catch (const tarvik::InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), "配置文件中缺少apikey: /h/.ZAVR/server.conf");
        }
        // The reverse also holds: a missing key does not stop the transfer settings from being
        // read.
        EXPECT_EQ(keyless.transfer_jobs(), 1);
    }
}

// load also takes the variables from the real environment. The checks on the missing file and on
// the key "one" therefore need TARVIK_API_KEY to be unset or empty when the test runs.
TEST(SettingValues, LoadReadsTheFileOnceAndKeepsWhatItRead) {
    TempDir dir;
    const auto path = dir / "server.conf";
    EXPECT_THROW(SettingValues::load(path), tarvik::FileNotFoundError);
    write_file(path, "apikey=one\njobs=5\n");
    const SettingValues values = SettingValues::load(path);
    // The second text would betray a later reading: the key would be "two", and jobs=abc would be
    // refused instead of giving 5.
    write_file(path, "apikey=two\njobs=abc\n");
    EXPECT_EQ(values.api_key(), "one");
    // A TARVIK_JOBS set by whoever runs the tests would win over the 5 in the file, so the check
    // is made only without one.
    if (std::getenv("TARVIK_JOBS") == nullptr) {
        EXPECT_EQ(values.transfer_jobs(), 5);
    }
    const auto given = values.given(setting("apikey"));
    // ASSERT leaves the test here, so the next line never looks into an empty optional.
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->source, "'apikey' in " + path.string());
}

// The key differs from the other settings: an empty TARVIK_API_KEY counts as not given and the
// file is used, where an empty TARVIK_JOBS is refused. A value of the variable is taken with its
// spaces, not trimmed.
TEST(SettingValues, TheKeyVariableWinsWhenItIsNotEmpty) {
    struct Case {
        const char* name;
        ConfigMap conf;
        VariableMap variables;
        std::string key;  // "" when refused as missing
    };
    const Case cases[] = {
        {"variable alone", {}, {{"TARVIK_API_KEY", "env"}}, "env"},
        {"variable over file", {{"apikey", "file"}}, {{"TARVIK_API_KEY", "env"}}, "env"},
        {"variable over an empty file key", {{"apikey", ""}}, {{"TARVIK_API_KEY", "env"}}, "env"},
        {"empty variable: the file", {{"apikey", "file"}}, {{"TARVIK_API_KEY", ""}}, "file"},
        {"empty variable, no file key", {}, {{"TARVIK_API_KEY", ""}}, ""},
        {"kept as given", {}, {{"TARVIK_API_KEY", " spaced "}}, " spaced "},
    };
    for (const Case& c : cases) {
        const SettingValues values(c.conf, c.variables, CONF_PATH);
        if (c.key.empty()) {
            EXPECT_THROW(values.api_key(), tarvik::InvalidValueError) << c.name;
        } else {
            EXPECT_EQ(values.api_key(), c.key) << c.name;
        }
    }
}

// The environment belongs to the whole process, so the variable is unset at the end; left set, it
// would win over the file in any test that calls load.
TEST(SettingValues, WithTheKeyInTheEnvironmentTheFileMayBeMissingButNotBroken) {
    TempDir dir;
    const auto path = dir / "server.conf";
    ::setenv("TARVIK_API_KEY", "env-key", 1);
    // Nothing has been written to the directory yet, so this load has only the variable to go by.
    EXPECT_EQ(SettingValues::load(path).api_key(), "env-key");
    write_file(path, "jobs=3\n");
    EXPECT_EQ(SettingValues::load(path).api_key(), "env-key");
    // The byte 0xFF never occurs in UTF-8. A key in the environment excuses a file that is not
    // there, but not one that cannot be decoded.
    write_file(path, "apikey=\xff\n");  // not UTF-8: its other settings are unknown
    EXPECT_THROW(SettingValues::load(path), tarvik::DecodingError);
    ::setenv("TARVIK_API_KEY", "", 1);
    std::filesystem::remove(path);
    // The variable is now set but empty, which does not count as a key, so the missing file is an
    // error again.
    EXPECT_THROW(SettingValues::load(path), tarvik::FileNotFoundError);
    ::unsetenv("TARVIK_API_KEY");
}

// ca_bundle() does more than apply the rule for the text: it also opens the file. A path with no
// file gives FileNotFoundError, while a file without a certificate gives InvalidValueError.
TEST(SettingValues, TheCaBundleIsCheckedWhenGivenAndAbsentOtherwise) {
    TempDir dir;
    // A real root: the bundle is loaded as TLS will load it.
    const std::string good = testing_support::write_ca_signed_certificate(dir.path()).ca_certificate.string();
    write_file(dir / "text.pem", "text\n");
    EXPECT_EQ(SettingValues({{"apikey", "k"}}, {}, CONF_PATH).ca_bundle(), std::nullopt);
    EXPECT_EQ(SettingValues({{"ca_bundle", good}}, {}, CONF_PATH).ca_bundle(), std::filesystem::path(good));
    // The path in the file does not exist, but it loses to the variable and is never tried.
    EXPECT_EQ(SettingValues({{"ca_bundle", "/elsewhere.pem"}}, {{"TARVIK_CA_BUNDLE", good}}, CONF_PATH).ca_bundle(),
              std::filesystem::path(good));
    EXPECT_THROW(SettingValues({{"ca_bundle", (dir / "none.pem").string()}}, {}, CONF_PATH).ca_bundle(),
                 tarvik::FileNotFoundError);
    EXPECT_THROW(SettingValues({}, {{"TARVIK_CA_BUNDLE", (dir / "text.pem").string()}}, CONF_PATH).ca_bundle(),
                 tarvik::InvalidValueError);
    try {
        SettingValues({{"ca_bundle", ""}}, {}, CONF_PATH).ca_bundle();
        ADD_FAILURE() << "an empty ca_bundle was accepted";
    } catch (const tarvik::InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()), "CA 证书文件无效 / invalid CA bundle: \"\" from 'ca_bundle' in "
                                         "/h/.ZAVR/server.conf; allowed: the path of a PEM file of CA certificates");
    }
}

// Leaving the setting out is the one way to have no limit: "0" and an empty variable are refused,
// not read as "none". Units are refused as well, so "5m" does not become 300.
TEST(SettingValues, TheStallTimeoutIsNoneUnlessGivenAndItsRefusalsNameTheValue) {
    struct Case {
        const char* name;
        ConfigMap conf;
        VariableMap variables;
        // Also nullopt in the rows that are refused, where it is not looked at; a non-empty
        // refused text decides which check runs.
        std::optional<long> seconds;  // nullopt: no limit
        std::string refused;          // the value and its source when refused
    };
    const Case cases[] = {
        {"nothing given", {{"apikey", "k"}}, {}, std::nullopt, ""},
        {"file", {{"stall_timeout", "600"}}, {}, 600, ""},
        {"variable wins", {{"stall_timeout", "600"}}, {{"TARVIK_STALL_TIMEOUT", "90"}}, 90, ""},
        {"variable wins over a refused file value", {{"stall_timeout", "x"}}, {{"TARVIK_STALL_TIMEOUT", "1"}}, 1, ""},
        {"zero", {}, {{"TARVIK_STALL_TIMEOUT", "0"}}, std::nullopt,
         "\"0\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"empty variable", {{"stall_timeout", "60"}}, {{"TARVIK_STALL_TIMEOUT", ""}}, std::nullopt,
         "\"\" from the environment variable TARVIK_STALL_TIMEOUT"},
        {"a unit", {{"stall_timeout", "5m"}}, {}, std::nullopt, "\"5m\" from 'stall_timeout' in /h/.ZAVR/server.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingValues values(c.conf, c.variables, CONF_PATH);
        if (!c.refused.empty()) {
            try {
                values.stall_timeout();
                ADD_FAILURE() << "accepted";
            } catch (const tarvik::InvalidValueError& e) {
                EXPECT_EQ(std::string(e.what()), "停滞超时无效 / invalid stall timeout: " + c.refused +
                                                     "; allowed: a whole number, at least 1");
            }
            EXPECT_EQ(values.transfer_jobs(), 1);  // the other settings stand
            continue;
        }
        const std::optional<std::chrono::seconds> stall = values.stall_timeout();
        // Once both sides agree on having a value, the check below can read c.seconds whenever
        // stall is set.
        ASSERT_EQ(stall.has_value(), c.seconds.has_value());
        if (stall) {
            EXPECT_EQ(stall->count(), *c.seconds);
        }
    }
}

TEST(SettingValues, TheProgressIntervalAndTheRecordComeFromTheVariableElseTheFile) {
    struct Case {
        const char* name;
        ConfigMap conf;
        VariableMap variables;
        // Zero can stand for a refusal because the setting itself never accepts 0.
        long interval;                       // 0: refused
        std::optional<std::string> events;   // nullopt: no record
    };
    const Case cases[] = {
        {"nothing given", {{"apikey", "k"}}, {}, 10, std::nullopt},
        {"file", {{"progress_interval", "2"}, {"events", "/tmp/r.jsonl"}}, {}, 2, "/tmp/r.jsonl"},
        {"variables win", {{"progress_interval", "2"}, {"events", "a"}},
         {{"TARVIK_PROGRESS_INTERVAL", "1"}, {"TARVIK_EVENTS", "-"}}, 1, "-"},
        {"zero", {}, {{"TARVIK_PROGRESS_INTERVAL", "0"}}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingValues values(c.conf, c.variables, CONF_PATH);
        if (c.interval == 0) {
            EXPECT_THROW(values.progress_interval(), tarvik::InvalidValueError);
        } else {
            EXPECT_EQ(values.progress_interval().count(), c.interval);
        }
        // Checked in the refused row too: a bad interval does not keep the record's path from
        // being read. The "-" comes back as it was given.
        EXPECT_EQ(values.events(), c.events);
    }
    // An empty path is refused, while no path at all means no record.
    const SettingValues empty({{"events", ""}}, {}, CONF_PATH);
    EXPECT_THROW(empty.events(), tarvik::InvalidValueError);
}
