// The settings a user gets without writing them, where the files go, and
// the bounds the settings file is held to, each value exactly as the
// manual page gives it.
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

// Sets (or unsets) environment variables for one scope and puts the old
// values back at its end.
class ScopedEnv {
public:
    // A value of nullopt unsets the variable, while an empty string sets it to empty; the XDG test
    // below needs the two kept apart.
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied into a string before the variable is changed, because the
            // pointer from getenv may not survive a later setenv or unsetenv.
            fOld[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // Also runs when a failed ASSERT returns early from a test, so one test's HOME does not reach
    // the next. A variable that was not set before is unset again, not left empty.
    ~ScopedEnv()
    {
        for (const auto& [name, value] : fOld) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // The values before the change, by name; nullopt means the variable was not set.
    std::map<std::string, std::optional<std::string>> fOld;
};

// Loads `text` as a settings file that must exist (the `true`). The name is the same for each
// call, so error messages can be compared against dir.File("maild.toml").
Result<Settings> LoadText(const TempDir& dir, const std::string& text)
{
    return Settings::Load(dir.Write("maild.toml", text, 0600), true, TlsClientContext::CheckCaFile);
}

TEST(SettingsDefaults, AMissingFileMeansEveryDefault)
{
    TempDir home("vx-settings-home-");
    // The XDG variables are unset because values from the environment of whoever runs the test
    // would otherwise move the expected paths.
    ScopedEnv env({{"HOME", home.path()},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_STATE_HOME", std::nullopt}});
    EXPECT_EQ(Settings::DefaultPath(), home.path() + "/.config/vexamund/maild.toml");
    // With `false` a missing file is no error and the defaults come back; the last check of this
    // test loads the same path with `true` and must fail.
    Result<Settings> loaded = Settings::Load(home.File("missing.toml"), false, TlsClientContext::CheckCaFile);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const Settings& s = loaded.value();
    EXPECT_EQ(s.maildir, home.path() + "/Maildir");
    EXPECT_EQ(s.outbox, home.path() + "/.local/share/vexamund/outbox");
    EXPECT_EQ(s.sent, home.path() + "/.local/share/vexamund/sent");
    EXPECT_EQ(s.state_dir, home.path() + "/.local/state/vexamund");
    EXPECT_EQ(s.smtp, "");
    EXPECT_EQ(s.ca_file, "");
    EXPECT_FALSE(s.keep_on_server);
    EXPECT_FALSE(s.allow_plaintext);
    EXPECT_EQ(s.connect_timeout_s, 15);
    EXPECT_EQ(s.io_timeout_s, 60);
    EXPECT_EQ(s.min_rate, 1024);
    EXPECT_EQ(s.check_timeout_s, 1800);
    // 256 MiB: 256 * 1024 * 1024 = 268435456.
    EXPECT_EQ(s.max_message_size, 268435456u);
    EXPECT_EQ(s.smtp_login, SmtpLogin::kAccount);
    EXPECT_EQ(s.smtp_user, "");
    EXPECT_TRUE(s.accounts.empty());

    // A file named on the command line must exist.
    EXPECT_FALSE(Settings::Load(home.File("missing.toml"), true, TlsClientContext::CheckCaFile).ok());
}

TEST(SettingsDefaults, XdgBasesAreUsedOnlyWhenAbsolute)
{
    TempDir home("vx-settings-home-");
    struct Case {
        const char* name;
        const char* base; // the value of all three variables
        std::string config, outbox, state;
    };
    // A relative or an empty base counts as if it were unset, so both rows expect the same paths
    // under HOME.
    const Case cases[] = {
        {"absolute", "/srv/xdg", "/srv/xdg/vexamund/maild.toml", "/srv/xdg/vexamund/outbox", "/srv/xdg/vexamund"},
        {"relative", "xdg", home.path() + "/.config/vexamund/maild.toml", home.path() + "/.local/share/vexamund/outbox",
         home.path() + "/.local/state/vexamund"},
        {"empty", "", home.path() + "/.config/vexamund/maild.toml", home.path() + "/.local/share/vexamund/outbox",
         home.path() + "/.local/state/vexamund"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round, so the previous case's values are put back before the next
        // case sets its own.
        ScopedEnv env({{"HOME", home.path()},
                       {"XDG_CONFIG_HOME", c.base},
                       {"XDG_DATA_HOME", c.base},
                       {"XDG_STATE_HOME", c.base}});
        EXPECT_EQ(Settings::DefaultPath(), c.config);
        const Settings s = Settings::Defaults();
        EXPECT_EQ(s.outbox, c.outbox);
        // "outbox" has 6 characters: "/srv/xdg/vexamund/outbox" is cut to "/srv/xdg/vexamund/",
        // and "sent" is appended.
        EXPECT_EQ(s.sent, c.outbox.substr(0, c.outbox.size() - 6) + "sent");
        EXPECT_EQ(s.state_dir, c.state);
        EXPECT_EQ(s.maildir, home.path() + "/Maildir") << "the Maildir is not an XDG path";
    }
}

TEST(SettingsDefaults, WithoutAnAbsoluteHomeThePasswordDatabaseNamesIt)
{
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    // Copied, since getpwuid returns storage that a later call may overwrite, and the code under
    // test may look up the same entry.
    const std::string own = entry->pw_dir;
    // The first value leaves HOME unset, the second makes it relative; either way the password
    // database's directory is expected.
    for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("home")}) {
        SCOPED_TRACE(home ? "relative HOME" : "no HOME");
        ScopedEnv env({{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}});
        EXPECT_EQ(Settings::HomeDirectory(), own);
        EXPECT_EQ(Settings::ExpandHome("~/Mail"), own + "/Mail");
        EXPECT_EQ(Settings::Defaults().maildir, own + "/Maildir");
    }
}

TEST(SettingsDefaults, TimeLimitsTakeTheirWholeRangeAndNothingBeyond)
{
    TempDir dir("vx-settings-");
    struct Case {
        const char* key;
        int value;
        bool taken;
    };
    // The lowest value differs by key: connect_timeout and io_timeout start at 1, check_timeout at
    // 0. The highest is 86400 seconds, one day, for all three.
    const Case cases[] = {
        {"connect_timeout", 1, true},      {"connect_timeout", 86400, true}, {"connect_timeout", 0, false},
        {"connect_timeout", 86401, false}, {"io_timeout", 1, true},          {"io_timeout", 86400, true},
        {"io_timeout", 0, false},          {"io_timeout", 86401, false},     {"check_timeout", 0, true},
        {"check_timeout", 86400, true},    {"check_timeout", 86401, false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.key) + " = " + std::to_string(c.value) + "\n";
        SCOPED_TRACE(text);
        Result<Settings> loaded = LoadText(dir, text);
        // An ASSERT, so that value() below is not reached for a load that failed when it should
        // have succeeded.
        ASSERT_EQ(loaded.ok(), c.taken) << loaded.message();
        if (c.taken) {
            const Settings& s = loaded.value();
            // Any key other than the first two is read as check_timeout; a new key in the table
            // needs its own branch here.
            const int got = std::string(c.key) == "connect_timeout" ? s.connect_timeout_s
                            : std::string(c.key) == "io_timeout"    ? s.io_timeout_s
                                                                    : s.check_timeout_s;
            EXPECT_EQ(got, c.value);
        } else {
            EXPECT_NE(loaded.message().find(":1: key '" + std::string(c.key) + "': must be between "),
                      std::string::npos)
                << loaded.message();
        }
    }
}

TEST(SettingsDefaults, TheFileMayBeOneMebibyteAndNoMore)
{
    TempDir dir("vx-settings-");
    const std::string line = "keep_on_server = true\n";
    // Pads with a comment line to exactly `size` bytes: 22 for the setting, 1 for "#", the x's and
    // 1 for the newline. For 1048576 that is 1048552 x's. A size below 24 would wrap around, as
    // size_t is unsigned.
    auto ofSize = [&](size_t size) { return line + "#" + std::string(size - line.size() - 2, 'x') + "\n"; };
    ASSERT_EQ(ofSize(1048576).size(), 1048576u);

    Result<Settings> whole = LoadText(dir, ofSize(1048576));
    ASSERT_TRUE(whole.ok()) << whole.message();
    // The default is false, so true shows that the file at the limit was really parsed.
    EXPECT_TRUE(whole.value().keep_on_server);

    Result<Settings> over = LoadText(dir, ofSize(1048577));
    EXPECT_FALSE(over.ok());
    // Compared whole: the message names the file but no line, unlike the error for a bad value.
    EXPECT_EQ(over.message(), dir.File("maild.toml") + ": cannot read settings: File too large");
}

} // namespace
