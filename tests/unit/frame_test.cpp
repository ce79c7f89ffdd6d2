// The command frame's client factories: the environment, then the key, then
// for transfers the concurrency, all from one reading of server.conf and
// before any request.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/frame.hpp"
#include "support/run_binary.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/config/settings.hpp"

using testing_support::TempDir;
using testing_support::write_server_conf;

namespace {

// HOME and TARVIK_JOBS of this process for one test, restored afterwards.
class FrameTest : public ::testing::Test {
protected:
    // The old values are saved before anything changes, and the configuration path is set up last
    // because it must follow the temporary HOME.
    void SetUp() override {
        save("HOME", saved_home_);
        save("TARVIK_JOBS", saved_jobs_);
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("TARVIK_JOBS");
        tarvik::settings::init_server_conf_path();
    }
    void TearDown() override {
        restore("HOME", saved_home_);
        restore("TARVIK_JOBS", saved_jobs_);
        // Runs after HOME is back, so that later tests in this process do not keep a path into the
        // deleted folder.
        tarvik::settings::init_server_conf_path();
    }

    // The failure's text, or "<built>" with the client's concurrency.
    static std::string outcome(bool transfer, const std::optional<std::string>& debug = std::string("local")) {
        // Turns both results into one string, so a table row can expect either a client or an
        // exact error. Only a job count above 1 is reported as concurrent.
        try {
            const auto api = transfer ? cli::transfer_api_from_debug(debug) : cli::api_from_debug(debug);
            return api->client().jobs() > 1 ? "<built, concurrent>" : "<built>";
        } catch (const tarvik::Error& e) {
            return std::string(e.kind()) + ": " + e.what();
        }
    }

    TempDir home_;

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        // Copies the text, since a later setenv may invalidate the pointer from getenv. An unset
        // variable leaves the slot empty, which makes restore unset it again.
        if (const char* value = std::getenv(name)) slot = value;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_jobs_;
};

}  // namespace

// Each row is run through both factories. TARVIK_JOBS wins over the file, so 1 against jobs=4
// builds a client that is not concurrent. A bad job count stops only the transfer client. With
// jobs=abc, TARVIK_JOBS=0 and no key, both report the missing key, which shows that the key is
// checked first.
TEST_F(FrameTest, TransferClientsTakeTheirConcurrencyFromTheSameReadingAsTheKey) {
    const std::string conf = (home_.path() / ".ZAVR" / "server.conf").string();
    const std::string refused = "InvalidValueError: 并发传输数无效 / invalid number of concurrent transfers: ";
    struct Case {
        const char* name;
        std::string content;   // "-": no file
        std::string variable;  // TARVIK_JOBS when not "-"
        std::string transfer, other;
    };
    const Case cases[] = {
        {"default", "apikey=k\n", "-", "<built>", "<built>"},
        {"one", "apikey=k\njobs=1\n", "-", "<built>", "<built>"},
        {"file", "apikey=k\njobs=4\n", "-", "<built, concurrent>", "<built>"},
        {"variable", "apikey=k\n", "3", "<built, concurrent>", "<built>"},
        {"variable one wins over the file", "apikey=k\njobs=4\n", "1", "<built>", "<built>"},
        {"refused in the file", "apikey=k\njobs=abc\n", "-",
         refused + "\"abc\" from 'jobs' in " + conf + "; allowed: a whole number from 1 to 32", "<built>"},
        {"refused variable", "apikey=k\n", "0",
         refused + "\"0\" from the environment variable TARVIK_JOBS; allowed: a whole number from 1 to 32",
         "<built>"},
        {"the key before the jobs", "jobs=abc\n", "0", "InvalidValueError: 配置文件中缺少apikey: " + conf,
         "InvalidValueError: 配置文件中缺少apikey: " + conf},
        {"the file before the jobs", "-", "0", "FileNotFoundError: 配置文件不存在: " + conf,
         "FileNotFoundError: 配置文件不存在: " + conf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's file, so that "-" really means no file.
        std::filesystem::remove_all(home_.path() / ".ZAVR");
        if (c.content != "-") write_server_conf(home_.path(), c.content);
        if (c.variable != "-") {
            setenv("TARVIK_JOBS", c.variable.c_str(), 1);
        } else {
            // Without this, a value set by an earlier row would carry over into this one.
            unsetenv("TARVIK_JOBS");
        }
        EXPECT_EQ(outcome(true), c.transfer);
        EXPECT_EQ(outcome(false), c.other);
    }
}

TEST_F(FrameTest, AnUnknownEnvironmentComesBeforeEveryConfigurationProblem) {
    // Three things are wrong at once: the environment name, the job count and the absent file.
    // Both factories must report the environment, so it has to be checked before the file is read.
    setenv("TARVIK_JOBS", "abc", 1);  // and no configuration file
    for (const bool transfer : {true, false}) {
        const std::string got = outcome(transfer, std::string("staging"));
        EXPECT_EQ(got.rfind("InvalidValueError: 未知debug环境: staging", 0), 0u) << got;
    }
}
