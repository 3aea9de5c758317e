// The oauth2 table of an [[account]] entry: presets, the keys that win over
// them, the default mechanism, and every refusal with its file, line and key.

#include <mailservice/settings/AccountSettings.h>
#include <mailservice/settings/OAuth2Settings.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const std::string kHead = "[[account]]\nuser = \"a\"\nhost = \"h\"\n";

// The mode defaults to owner-only because a file holding client_secret is refused when group or
// others can read it. The file name is fixed, so an error message can be predicted as
// dir.File("maild.toml") plus the rest.
Result<Settings> Load(TempDir& dir, const std::string& text, mode_t mode = 0600)
{
    std::string path = dir.Write("maild.toml", text);
    // An explicit chmod after the write gives the file exactly this mode whatever the umask is,
    // and it must come before the load, which looks at the mode.
    chmod(path.c_str(), mode);
    return Settings::Load(path, true, TlsClientContext::CheckCaFile);
}

TEST(OAuth2SettingsTest, PresetsFillInWhatTheTableLeavesOut)
{
    TempDir dir("vx-oauth2-settings-");
    // The three accounts cover a preset alone, a preset with a written scope, and no preset at
    // all. A [account.oauth2] header belongs to the latest [[account]] before it, so the order of
    // the pieces matters. The inline table of the second account is split over several literals
    // without a newline between them, because TOML wants it on one line.
    Result<Settings> loaded = Load(dir, kHead + "[account.oauth2]\npreset = \"microsoft\"\nclient_id = \"my-app\"\n" +
                                            "[[account]]\nuser = \"b\"\nhost = \"h\"\nauth = \"oauthbearer\"\n"
                                            "oauth2 = { preset = \"google\", client_id = \"g\", client_secret = \"cs\","
                                            " scope = \"https://mail.google.com/ extra\" }\n"
                                            "[[account]]\nuser = \"c\"\nhost = \"h\"\n[account.oauth2]\n"
                                            "client_id = \"c\"\ntoken_url = \"http://127.0.0.1:8080/token\"\n"
                                            "device_url = \"http://[::1]/device\"\nscope = \"pop\"\n"
                                            "client_secret_command = [\"pass\", \"show\", \"client\"]\n");
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const auto& accounts = loaded.value().accounts;
    // Stops the test here if the count is off, since the indexing below would otherwise run past
    // the end.
    ASSERT_EQ(accounts.size(), 3u);

    ASSERT_TRUE(accounts[0].oauth2.has_value());
    const OAuth2Settings& ms = *accounts[0].oauth2;
    EXPECT_EQ(accounts[0].auth, "xoauth2"); // the default with oauth2
    // No password key is written for this account; the oauth2 table alone counts as the source of
    // the secret.
    EXPECT_TRUE(accounts[0].HasSecretSource());
    EXPECT_EQ(ms.preset, "microsoft");
    EXPECT_EQ(ms.client_id, "my-app");
    EXPECT_EQ(ms.token_url, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(ms.device_url, "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
    EXPECT_EQ(ms.auth_url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_EQ(ms.scope,
              "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access");
    // The client secret is optional: leaving it out loads without error and reads back as empty.
    EXPECT_TRUE(ms.client_secret.View().empty());

    const OAuth2Settings& g = *accounts[1].oauth2;
    EXPECT_EQ(accounts[1].auth, "oauthbearer");
    EXPECT_EQ(g.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(g.device_url, ""); // Google's device grant does not cover mail
    EXPECT_EQ(g.auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(g.scope, "https://mail.google.com/ extra"); // written: wins over the preset
    EXPECT_EQ(g.client_secret.View(), "cs");

    const OAuth2Settings& c = *accounts[2].oauth2;
    EXPECT_EQ(c.preset, "");
    // Plain http is accepted for literal loopback addresses, here IPv4 with a port and, in the
    // next check, IPv6 in brackets.
    EXPECT_EQ(c.token_url, "http://127.0.0.1:8080/token");
    EXPECT_EQ(c.device_url, "http://[::1]/device");
    EXPECT_EQ(c.client_secret_command, (std::vector<std::string> {"pass", "show", "client"}));
}

TEST(OAuth2SettingsTest, BadTablesNameFileLineAndKey)
{
    struct Case {
        const char* name;
        std::string text;
        std::string error; // after "FILE:"
    };
    const std::string table = kHead + "[account.oauth2]\nclient_id = \"c\"\nscope = \"s\"\n";
    const std::string good_url = "token_url = \"https://auth.example/token\"\n";
    const Case cases[] = {
        {"not a table", kHead + "oauth2 = \"google\"\n",
         "4: key 'account.oauth2': must be a table ([account.oauth2] or oauth2 = { ... })"},
        {"unknown preset", kHead + "[account.oauth2]\npreset = \"yahoo\"\nclient_id = \"c\"\n",
         "5: key 'account.oauth2.preset': must be one of \"google\", \"microsoft\""},
        {"unknown key", table + good_url + "refresh_token = \"r\"\n",
         "8: key 'account.oauth2.refresh_token': unknown key"},
        {"no client", kHead + "[account.oauth2]\npreset = \"google\"\n",
         "4: key 'account.oauth2': needs client_id (the client you registered with the provider)"},
        {"no token endpoint", table, "4: key 'account.oauth2': needs token_url (or a preset)"},
        {"no scope", kHead + "[account.oauth2]\nclient_id = \"c\"\n" + good_url,
         "4: key 'account.oauth2': needs scope (or a preset)"},
        {"empty client", kHead + "[account.oauth2]\npreset = \"google\"\nclient_id = \"\"\n",
         "6: key 'account.oauth2.client_id': must be a text that is not empty"},
        {"plain http off this machine", table + "token_url = \"http://auth.example/token\"\n",
         "7: key 'account.oauth2.token_url': must start with https:// (http:// only to a loopback address such as "
         "127.0.0.1)"},
        {"plain http to a name", table + "token_url = \"http://localhost/token\"\n",
         "7: key 'account.oauth2.token_url': must start with https:// (http:// only to a loopback address such as "
         "127.0.0.1)"},
        {"loopback look-alike", table + "token_url = \"http://127.0.0.1.example/token\"\n",
         "7: key 'account.oauth2.token_url': must start with https:// (http:// only to a loopback address such as "
         "127.0.0.1)"},
        {"other scheme", table + good_url + "device_url = \"ftp://auth.example/d\"\n",
         "8: key 'account.oauth2.device_url': must start with https://"},
        {"credentials in the address", table + "token_url = \"https://u:p@auth.example/token\"\n",
         "7: key 'account.oauth2.token_url': must not hold a user name or password"},
        {"space in the address", table + "token_url = \"https://auth.example/a b\"\n",
         "7: key 'account.oauth2.token_url': must not hold spaces or control characters"},
        {"no host", table + "auth_url = \"https:///authorize\"\n", "7: key 'account.oauth2.auth_url': names no host"},
        {"secret command as text", table + good_url + "client_secret_command = \"pass show c\"\n",
         "8: key 'account.oauth2.client_secret_command': must be a list of texts, the program first (no shell)"},
        {"secret command with a number", table + good_url + "client_secret_command = [\"pass\", 3]\n",
         "8: key 'account.oauth2.client_secret_command': must be a list of texts, the program first (no shell)"},
        {"both client secrets", table + good_url + "client_secret = \"x\"\nclient_secret_command = [\"pass\"]\n",
         "4: key 'account.oauth2': client_secret and client_secret_command exclude each other"},
        {"with a password command", kHead + "password_command = [\"pass\"]\n" + table.substr(kHead.size()) + good_url,
         "1: key 'account': oauth2 excludes password_command and keyring (the service gets the token itself)"},
        {"with the keyring", kHead + "keyring = true\n" + table.substr(kHead.size()) + good_url,
         "1: key 'account': oauth2 excludes password_command and keyring (the service gets the token itself)"},
        {"with a password mechanism", kHead + "auth = \"plain\"\n" + table.substr(kHead.size()) + good_url,
         "1: key 'account': oauth2 needs auth = \"xoauth2\" or \"oauthbearer\", not \"plain\""},
    };
    TempDir dir("vx-oauth2-settings-");
    // The cases share one directory and file name, so the expected path prefix stays the same.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Settings> loaded = Load(dir, c.text);
        // A text that is wrongly accepted ends the whole test, while a differing message below
        // only marks its case as failed and lets the next ones run.
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.message(), dir.File("maild.toml") + ":" + c.error);
    }
}

TEST(OAuth2SettingsTest, AClientSecretInTheFileNeedsAPrivateFileAndStaysOutOfErrors)
{
    TempDir dir("vx-oauth2-settings-");
    const std::string secret = "client-secret-4f1c";
    // The text is valid, so the two loads below differ in the file mode alone and the refusal can
    // only come from that.
    const std::string text =
        kHead + "[account.oauth2]\npreset = \"google\"\nclient_id = \"c\"\nclient_secret = \"" + secret + "\"\n";
    Result<Settings> open = Load(dir, text, 0644);
    ASSERT_FALSE(open.ok());
    EXPECT_NE(open.message().find("holds smtp_password or client_secret but is readable by group or others"),
              std::string::npos)
        << open.message();
    EXPECT_TRUE(Load(dir, text, 0600).ok());
    // A syntax error on the secret's line quotes nothing of it (the
    // parser would show the offending character).
    Result<Settings> broken = Load(dir, kHead + "[account.oauth2]\nclient_secret = \"ab\x01"
                                                "cd\"\n");
    // The literal above is broken after \x01 because a hex escape takes in all hex digits that
    // follow, and c and d are hex digits.
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.message(), dir.File("maild.toml") + ":5: syntax error");
}

} // namespace
