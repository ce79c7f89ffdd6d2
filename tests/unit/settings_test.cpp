/*
 * Checks which URL a server name leads to and where the settings file is looked for. Expected URLs
 * are mostly taken from SERVER_URLS through url_of, so a changed address for dev, beta or prod
 * needs no change here; only local is tied to a constant. The path test changes HOME for the whole
 * process, calls init_server_conf_path after each change so that the path follows, and puts both
 * back at the end.
 */
#include <gtest/gtest.h>

#include "support/test_constants.hpp"
#include "tarvik/shared/errors.hpp"
#include "tarvik/config/settings.hpp"

using tarvik::settings::resolve_server;
using testing_support::LOCAL_URL;

namespace {

// Looks the name up in its exact case and cuts trailing slashes from a copy, as resolve_server is
// expected to do. An unknown name gives "".
std::string url_of(const char* env) {
    for (const auto& [name, url] : tarvik::settings::SERVER_URLS()) {
        if (name == env) {
            std::string u = url;
            while (!u.empty() && u.back() == '/') u.pop_back();
            return u;
        }
    }
    return "";
}

}  // namespace

TEST(ResolveServer, EnvironmentTableHasFourRowsInOrder) {
    const auto& table = tarvik::settings::SERVER_URLS();
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].first, "local");
    EXPECT_EQ(table[0].second, LOCAL_URL);
    EXPECT_EQ(table[1].first, "dev");
    EXPECT_EQ(table[2].first, "beta");
    EXPECT_EQ(table[3].first, "prod");
}

TEST(ResolveServer, NamesMatchWithoutRegardToCase) {
    const struct {
        std::optional<std::string> name;
        const char* env;
    } cases[] = {
        {std::nullopt, "prod"}, {"", "prod"},      {"prod", "prod"}, {"PROD", "prod"}, {"Prod", "prod"},
        {"LOCAL", "local"},     {"local", "local"}, {"BETA", "beta"}, {"dev", "dev"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_server(c.name), url_of(c.env)) << c.name.value_or("<absent>");
    }
    EXPECT_EQ(resolve_server("local"), LOCAL_URL);
}

// The message repeats the name as typed, case and spaces included. Names are not trimmed, so "
// prod" is unknown. The allowed names come in alphabetical order, not in the table's.
TEST(ResolveServer, UnknownNamesFailWithTheAllowedNames) {
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"staging", "未知debug环境: staging，可选值: beta, dev, local, prod"},
        {"Staging", "未知debug环境: Staging，可选值: beta, dev, local, prod"},
        {" prod", "未知debug环境:  prod，可选值: beta, dev, local, prod"},
        {"prod ", "未知debug环境: prod ，可选值: beta, dev, local, prod"},
    };
    for (const auto& c : cases) {
        try {
            resolve_server(std::string(c.name));
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const tarvik::InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ResolveServer, ReturnedUrlsHaveNoTrailingSlash) {
    for (const auto& [name, url] : tarvik::settings::SERVER_URLS()) {
        const std::string resolved = resolve_server(name);
        EXPECT_FALSE(resolved.empty());
        EXPECT_NE(resolved.back(), '/') << name;
    }
}

TEST(ServerConfPath, FollowsHomeAndFallsBackToTheAccount) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may leave the pointer from getenv invalid.
    const std::string saved_home = saved ? saved : "";
    setenv("HOME", "/tmp/some-home", 1);
    tarvik::settings::init_server_conf_path();
    EXPECT_EQ(tarvik::settings::SERVER_CONF_PATH().string(), "/tmp/some-home/.ZAVR/server.conf");
    unsetenv("HOME");
    tarvik::settings::init_server_conf_path();  // the account database has an entry for us
    // The home directory differs between machines, so only the file name and an absolute path can
    // be expected.
    EXPECT_EQ(tarvik::settings::SERVER_CONF_PATH().filename(), "server.conf");
    EXPECT_TRUE(tarvik::settings::SERVER_CONF_PATH().is_absolute());
    if (saved) setenv("HOME", saved_home.c_str(), 1);
    tarvik::settings::init_server_conf_path();
}
