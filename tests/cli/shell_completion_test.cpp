// The generated bash completion, driven as bash drives it: COMP_WORDS and
// COMP_CWORD set, the completion function called, COMPREPLY read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "support/help_screens.hpp"
#include "support/run_binary.hpp"
#include "support/text_checks.hpp"

using namespace testing_support;

namespace {

using Words = std::set<std::string>;

const Words ENVIRONMENTS = {"local", "dev", "beta", "prod"};
// What the working directory of every case holds.
const Words FILES_STARTING_WITH_A = {"adir", "alpha.txt"};

class BashCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir_ / "alpha.txt", "a");
        write_file(dir_ / "beta.bin", "b");
        std::filesystem::create_directory(dir_ / "adir");
    }

    /// What completing the last word of `words` offers.
    Words complete(const std::vector<std::string>& words) const {
        std::vector<std::string> args{"--norc", "--noprofile", "-c",
                                      "source \"$1\" || exit 3; shift; COMP_WORDS=(\"$@\"); "
                                      "COMP_CWORD=$(( $# - 1 )); _tarvik; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                      "bash", TARVIK_BASH_COMPLETION};
        args.insert(args.end(), words.begin(), words.end());
        const RunResult run = run_tarvik(args, {.cwd = dir_.path(), .binary = "/bin/bash"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        Words offered;
        for (const auto& line : lines_of(run.out)) {
            if (!line.empty()) offered.insert(line);
        }
        return offered;
    }

    TempDir dir_;
};

std::string line_of(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text.push_back(' ');
        text.append(word.empty() ? std::string_view("<cursor>") : std::string_view(word));
    }
    return text;
}

struct Case {
    std::vector<std::string> words;  // the last one is the word under the cursor
    Words offered;
};

}  // namespace

TEST_F(BashCompletion, OffersWhatEachPositionOfTheCommandLineTakes) {
    const std::vector<Case> cases = {
        // Groups offer their listed members; the hidden config group is not offered.
        {{"tarvik", ""}, {"doctor", "models"}},
        {{"tarvik", "m"}, {"models"}},
        {{"tarvik", "models", ""}, {"list", "detail", "upload", "download", "delete-path", "delete"}},
        {{"tarvik", "models", "del"}, {"delete", "delete-path"}},
        {{"tarvik", "config", ""}, {}},
        // The program has no version option: --version is only the model version.
        {{"tarvik", "-"}, {"-h", "--help"}},
        {{"tarvik", "--v"}, {}},
        {{"tarvik", "models", "-"}, {"-h", "--help"}},
        // Options: the hidden --debug is not offered.
        {{"tarvik", "models", "upload", "-"}, {"-r", "--remote-path", "-c", "--chunk-size", "-h", "--help"}},
        {{"tarvik", "models", "download", "m", "--"}, {"--output", "--version", "--help"}},
        {{"tarvik", "doctor", "--"}, {"--help"}},
        // --debug takes an environment name, also on a hidden command.
        {{"tarvik", "models", "list", "--debug", ""}, ENVIRONMENTS},
        {{"tarvik", "doctor", "--debug", "b"}, {"beta"}},
        {{"tarvik", "config", "check", "--debug", ""}, ENVIRONMENTS},
        {{"tarvik", "models", "list", "--debug", "=", "p"}, {"prod"}},  // bash splits --debug=p at "="
        {{"tarvik", "models", "list", "--debug", "="}, ENVIRONMENTS},
        {{"tarvik", "models", "list", "--debug=l"}, {"--debug=local"}},
        // Local paths complete file names: LOCAL_PATH and --output.
        {{"tarvik", "models", "upload", "m", "a"}, FILES_STARTING_WITH_A},
        {{"tarvik", "models", "upload", "-c", "1048576", "m", "a"}, FILES_STARTING_WITH_A},
        {{"tarvik", "models", "upload", "--chunk-size=1048576", "m", "a"}, FILES_STARTING_WITH_A},
        {{"tarvik", "models", "download", "m", "-o", "a"}, FILES_STARTING_WITH_A},
        {{"tarvik", "models", "download", "m", "--output", "=", "a"}, FILES_STARTING_WITH_A},
        {{"tarvik", "models", "download", "m", "--output=a"}, {"--output=adir", "--output=alpha.txt"}},
        // Model names and paths inside a model are the service's: nothing to offer.
        {{"tarvik", "models", "upload", ""}, {}},
        {{"tarvik", "models", "download", "m", ""}, {}},
        {{"tarvik", "models", "delete-path", "m", "a"}, {}},
        {{"tarvik", "models", "list", "-s", ""}, {}},
        {{"tarvik", "models", "upload", "m", "alpha.txt", "a"}, {}},  // past the last argument
        // After a command, a member's name is an argument, and so is anything after "--".
        {{"tarvik", "models", "upload", "list", "a"}, FILES_STARTING_WITH_A},
        {{"tarvik", "models", "upload", "--", "-m", "a"}, FILES_STARTING_WITH_A},
        // An option's value is not read as an option or a member.
        {{"tarvik", "models", "list", "-s", "-"}, {}},
        {{"tarvik", "models", "download", "-v", "upload", "m", "-o", "a"}, FILES_STARTING_WITH_A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(complete(c.words), c.offered) << line_of(c.words);
    }
}

TEST_F(BashCompletion, OffersEveryMemberAndOptionThatTheHelpScreensList) {
    for (const HelpScreen& screen : walk_help_screens()) {
        std::vector<std::string> words{"tarvik"};
        words.insert(words.end(), screen.path.begin(), screen.path.end());
        words.push_back("");
        EXPECT_EQ(complete(words), Words(screen.members.begin(), screen.members.end())) << line_of(words);
        words.back().push_back('-');  // the cursor on "-"
        Words options(screen.options.begin(), screen.options.end());
        EXPECT_EQ(complete(words), options) << line_of(words);
    }
}

namespace {

// The body of one completion function of the generated zsh script.
std::string zsh_function(const std::string& script, const std::string& name) {
    const size_t start = script.find("\n" + name + "() {\n");
    if (start == std::string::npos) return "";
    return script.substr(start, script.find("\n}\n", start) - start);
}

}  // namespace

// zsh offers what bash offers: the program has no version option, while
// detail and download keep their model version.
TEST(ZshCompletion, OffersNoVersionOptionOfTheProgram) {
    const std::string script = read_file(TARVIK_ZSH_COMPLETION);
    const std::string root = zsh_function(script, "_tarvik");
    ASSERT_FALSE(root.empty()) << script;
    EXPECT_TRUE(contains(root, "'(- *)--help[")) << root;
    EXPECT_FALSE(contains(root, "--version")) << root;
    EXPECT_FALSE(contains(root, "-V")) << root;
    EXPECT_FALSE(contains(script, "Show the version"));
    for (const char* command : {"_tarvik__models__detail", "_tarvik__models__download"}) {
        EXPECT_TRUE(contains(zsh_function(script, command), "--version=[Model version.")) << command;
    }
}
