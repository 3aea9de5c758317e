// The settings that bound a check: their defaults, and 0 meaning "none".
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Pins the limits Settings gives with no file, then loads small settings texts from a temporary
// directory and compares the resulting fields. Accepted texts must give the listed values; for
// refused ones the load itself must fail.
TEST(SettingsLimits, DefaultsBoundEveryCheck)
{
    const Settings s = Settings::Defaults();
    EXPECT_EQ(s.io_timeout_s, 60);
    EXPECT_EQ(s.min_rate, 1024);
    EXPECT_EQ(s.check_timeout_s, 1800);
    // 268435456 bytes is 256 * 1024 * 1024, or 256 MiB.
    EXPECT_EQ(s.max_message_size, uint64_t {268435456});
}

TEST(SettingsLimits, ZeroMeansNoneAndValuesAreTakenExactly)
{
    TempDir dir("vx-settings-");
    struct Case {
        std::string text;
        int min_rate, check_timeout_s;
        uint64_t max_message_size;
    } cases[] = {
        {"min_rate = 0\ncheck_timeout = 0\nmax_message_size = 0\n", 0, 0, 0},
        {"min_rate = 1\ncheck_timeout = 86400\nmax_message_size = 18446744073709551\n", 1, 86400,
         uint64_t {18446744073709551}},
        {"min_rate = 1000000000\n", 1000000000, 1800, uint64_t {268435456}},
    };
    // A key left out keeps its default: the last case sets only min_rate, so it expects 1800 and
    // 268435456 for the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.Write("maild.toml", c.text, 0600);
        Result<Settings> loaded = Settings::Load(path, true, TlsClientContext::CheckCaFile);
        // Fatal, since the checks below read value(), which needs a load that succeeded.
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        EXPECT_EQ(loaded.value().min_rate, c.min_rate);
        EXPECT_EQ(loaded.value().check_timeout_s, c.check_timeout_s);
        // The large size is odd and above 2^53, so a detour through a double would round it to
        // 18446744073709552 and fail here.
        EXPECT_EQ(loaded.value().max_message_size, c.max_message_size);
    }
    // 1000000001 is one more than the largest min_rate accepted above, so the two cases together
    // fix the upper limit. The rest are negative or not whole.
    for (const char* bad :
         {"min_rate = 1000000001\n", "check_timeout = -1\n", "max_message_size = -5\n", "min_rate = 1.5\n"}) {
        SCOPED_TRACE(bad);
        Result<Settings> loaded =
            Settings::Load(dir.Write("maild.toml", bad, 0600), true, TlsClientContext::CheckCaFile);
        EXPECT_FALSE(loaded.ok());
    }
}

// smtp_login is read into its enum once, here; "settings" needs smtp_user.
TEST(SettingsSmtpLogin, EachWordGivesItsLoginAndNothingElseIsTaken)
{
    TempDir dir("vx-settings-");
    EXPECT_EQ(Settings::Defaults().smtp_login, SmtpLogin::kAccount);
    struct Case {
        std::string text;
        SmtpLogin login;
    } cases[] = {
        {"", SmtpLogin::kAccount},
        {"smtp_login = \"account\"\n", SmtpLogin::kAccount},
        {"smtp_login = \"none\"\n", SmtpLogin::kNone},
        {"smtp_login = \"settings\"\nsmtp_user = \"relay\"\n", SmtpLogin::kSettings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Settings> loaded =
            Settings::Load(dir.Write("maild.toml", c.text, 0600), true, TlsClientContext::CheckCaFile);
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        EXPECT_EQ(loaded.value().smtp_login, c.login);
    }
    // The words are case-sensitive, and a number is not taken for a word.
    for (const char* bad :
         {"smtp_login = \"Account\"\n", "smtp_login = \"\"\n", "smtp_login = 1\n", "smtp_login = \"settings\"\n"}) {
        SCOPED_TRACE(bad);
        Result<Settings> loaded =
            Settings::Load(dir.Write("maild.toml", bad, 0600), true, TlsClientContext::CheckCaFile);
        EXPECT_FALSE(loaded.ok());
        // The message must name the key, so a load failing for an unrelated reason does not pass.
        // This holds for the missing smtp_user too.
        EXPECT_NE(loaded.message().find("smtp_login"), std::string::npos) << loaded.message();
    }
}

} // namespace
