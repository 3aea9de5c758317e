// The real vexamund-maild with accounts whose entry has an oauth2 table:
// one refresh token in a private GNOME Keyring serves fetching (Dovecot's
// oauth2 passdb asks the scripted authorization server about each token,
// over XOAUTH2 and OAUTHBEARER) and sending (the test SMTP server asks it
// too). An access token the server stops taking is refreshed once and the
// login tried again; a short-lived one is refreshed between two checks with
// a rotated refresh token stored back; a revoked refresh token is "Wrong
// password", with the way out in the log, and is not sent again; a token
// endpoint answering garbage is a "General Error". No token reaches the
// service's log. SIGTERM while a refresh waits on a token endpoint that
// stalls ends the service promptly and leaves the keyring as it was.

#include <kit/mail/MailKit.h>
#include <mailservice/secrets/Keyring.h>
#include <mailservice/settings/AccountSettings.h>
#include <tests/security/QueuedMessage.h>
#include <tests/support/BackgroundCheck.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/MailService.h>
#include <tests/support/MissingTool.h>
#include <tests/support/OAuth2Server.h>
#include <tests/support/PopAccount.h>
#include <tests/support/PrivateKeyring.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kClient = "vx-test-client";
const std::string kRefresh = "rt-first-5d1e8c3a77";

std::string Lookup(const TempDir& dir, const std::string& host)
{
    const std::string out = dir.File("lookup.out");
    unlink(out.c_str());
    Subprocess::Run(
        {"/usr/bin/secret-tool", "lookup", "service", "vexamund", "user", "alice", "host", host, "kind", "oauth2"},
        out);
    return TempDir::Read(out);
}

TEST(OAuth2ServiceTest, OneSignInServesFetchAndSendAndStaysFresh)
{
    VX_REQUIRE_INSTALLED(PrivateKeyring::Installed(), "dbus-run-session, gnome-keyring-daemon, secret-tool or gdbus");
    TempDir dir("vx-oauth2-service-");
    PrivateKeyring keyring(dir);
    ASSERT_FALSE(keyring.Address().empty()) << TempDir::Read(dir.File("keyring.log"));
    keyring.Use(); // the service started below inherits the bus

    mkdir(dir.File("ca").c_str(), 0700);
    TestCa ca(dir.File("ca"));
    OAuth2Server authorization(dir.path(), ca, kClient, "alice", kRefresh);
    ASSERT_TRUE(authorization.ok()) << TempDir::Read(dir.File("oauth2-server.out"));
    DovecotServer::Options options;
    options.users = {{"alice", "not-the-token"}};
    options.auth_mechanisms = "plain oauthbearer xoauth2";
    options.extra_config = authorization.DovecotPassdb();
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    for (int i = 0; i < 4; i++)
        ASSERT_FALSE(dovecot.AddMessage("alice", "Subject: m" + std::to_string(i) + "\r\n\r\nmail\r\n").empty());
    SmtpServer::Options smtpOptions;
    smtpOptions.mode = "tls";
    TestCa::Pair smtpCert = ca.Issue("smtp", "localhost");
    smtpOptions.cert = smtpCert.cert;
    smtpOptions.key = smtpCert.key;
    smtpOptions.user = "alice";
    smtpOptions.password = "not-the-token";
    smtpOptions.introspect_url = authorization.IntrospectionUrl();
    SmtpServer smtp(dir.path(), smtpOptions);

    // One bundle for the service's ca_file: Dovecot's CA and the one of the
    // token endpoint and the SMTP server.
    const std::string cas = dir.Write("cas.pem", TempDir::Read(dovecot.ca_file()) + TempDir::Read(ca.ca_file()));
    const std::string port = std::to_string(dovecot.pop3s_port());
    const std::string xoauth2Host = "127.0.0.1:" + port, bearerHost = "localhost:" + port;
    ASSERT_TRUE(Keyring::Store("alice", xoauth2Host, kRefresh, 20, "oauth2").ok());
    ASSERT_TRUE(Keyring::Store("alice", bearerHost, kRefresh, 20, "oauth2").ok());
    auto entry = [&](const std::string& host, const std::string& auth) {
        return "[[account]]\nuser = \"alice\"\nhost = \"" + host + "\"\n" + auth + "[account.oauth2]\nclient_id = \"" +
               kClient + "\"\ntoken_url = \"" + authorization.TokenUrl() + "\"\nscope = \"pop smtp\"\n";
    };
    const std::string config =
        dir.Write("maild.toml", "maildir = \"" + dir.File("Maildir") + "\"\nstate_dir = \"" + dir.File("state") +
                                    "\"\noutbox = \"" + dir.File("outbox") + "\"\nsent = \"" + dir.File("sent") +
                                    "\"\nca_file = \"" + cas + "\"\nsmtp = \"" + smtp.Url() + "\"\nio_timeout = 10\n" +
                                    entry(xoauth2Host, "") + entry(bearerHost, "auth = \"oauthbearer\"\n"));
    MailService service(dir.path(), MailService::SettingsFile(config));
    ASSERT_TRUE(service.Start());
    auto log = [&] { return TempDir::Read(dir.File("maild.log")); };

    auto check = [&](const std::string& host) {
        mail_pop_account account = PopAccount("alice", "", host);
        EXPECT_EQ(set_pop_account(&account, 0, true), 0);
        int32_t count = -1;
        return check_for_mail(&count);
    };
    auto dovecotSays = [&](size_t from, const std::string& what) { // Dovecot writes its log line after answering
        return WaitUntil([&] { return dovecot.Log().find(what, from) != std::string::npos; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(20));
    };

    // The first check refreshes; the send that follows takes the same token.
    size_t at = dovecot.Log().size();
    EXPECT_EQ(check(xoauth2Host), 0) << log();
    EXPECT_TRUE(dovecotSays(at, "Login: user=<alice>, method=XOAUTH2,")) << dovecot.Log().substr(at);
    ASSERT_NO_FATAL_FAILURE(QueueMessage(dir, dir.File("outbox")));
    EXPECT_EQ(send_queued_mail(), 0) << log();
    EXPECT_EQ(smtp.Logins(), (std::vector<std::string> {"XOAUTH2 ok"}));
    EXPECT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(authorization.Requests(), (std::vector<std::string> {"refresh ok"}));

    // Another account has a token of its own.
    at = dovecot.Log().size();
    EXPECT_EQ(check(bearerHost), 0) << log();
    EXPECT_TRUE(dovecotSays(at, "Login: user=<alice>, method=OAUTHBEARER,")) << dovecot.Log().substr(at);
    EXPECT_EQ(authorization.Requests().size(), 2u);

    // The server drops every token it issued: the refused login is tried
    // once more with a new one. From now on tokens live a minute and the
    // refresh token rotates.
    authorization.Control(R"({"revoke_access": 1, "expires_in": 60, "rotate": true})");
    EXPECT_EQ(check(xoauth2Host), 0) << log();
    EXPECT_NE(log().find("check alice@" + xoauth2Host +
                         ": the server refused the access token; refreshed it, logging in once more\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(authorization.Requests().size(), 3u);
    EXPECT_EQ(Lookup(dir, xoauth2Host), authorization.LastRefreshToken());

    // A minute is not enough to keep it: the next check refreshes again,
    // with the refresh token stored last (the server forgot the one before).
    EXPECT_EQ(check(xoauth2Host), 0) << log();
    EXPECT_EQ(authorization.Requests(),
              (std::vector<std::string> {"refresh ok", "refresh ok", "refresh ok", "refresh ok"}));
    EXPECT_EQ(Lookup(dir, xoauth2Host), authorization.LastRefreshToken());

    // A token endpoint that answers something else than JSON: "General
    // Error", and the log says what came.
    authorization.Control(R"({"mode": "garbage"})");
    EXPECT_EQ(check(xoauth2Host), B_MAIL_ACCESS_ERROR) << log();
    EXPECT_NE(log().find("check alice@" + xoauth2Host + ": status 0x80008004, 0 delivered, 0 bytes, "),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(" answered no JSON object (HTTP 200)\n"), std::string::npos) << log();

    // Revoked: "Wrong password", the log says what to do, and the refresh
    // token is not sent again.
    authorization.Control(R"({"revoke_refresh": true})");
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(check(xoauth2Host), B_MAIL_WRONG_PASSWORD) << log();
    EXPECT_EQ(authorization.Requests().size(), 6u);
    EXPECT_EQ(authorization.Requests().back(), "refresh invalid_grant");
    EXPECT_NE(log().find("check alice@" + xoauth2Host + ": status 0x80008002, 0 delivered, 0 bytes, "),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(": token endpoint 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log().find(" refused the refresh token (invalid_grant: Token has been expired or revoked.); sign in "
                         "again with: vexamund-account oauth NAME\n"),
              std::string::npos)
        << log();

    const std::string all = log();
    ASSERT_FALSE(authorization.Issued().empty());
    for (const std::string& token : authorization.Issued())
        EXPECT_EQ(all.find(token), std::string::npos) << "a token in the service's log";
    EXPECT_EQ(all.find(kRefresh), std::string::npos);
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

// SIGTERM while a check's refresh waits on a token endpoint that never
// answers (time limits far off, so only the stop can end it): the service
// exits cleanly (the 20 s limit of WaitForExit guards the test, it is no
// measurement; the time taken is printed), the check reports a General
// Error saying it was stopped, and the keyring keeps the refresh token it
// had although the server would have rotated it.
TEST(OAuth2ServiceTest, SigtermEndsARefreshInFlight)
{
    VX_REQUIRE_INSTALLED(PrivateKeyring::Installed(), "dbus-run-session, gnome-keyring-daemon, secret-tool or gdbus");
    TempDir dir("vx-oauth2-stop-");
    PrivateKeyring keyring(dir);
    ASSERT_FALSE(keyring.Address().empty()) << TempDir::Read(dir.File("keyring.log"));
    keyring.Use();
    mkdir(dir.File("ca").c_str(), 0700);
    TestCa ca(dir.File("ca"));
    OAuth2Server authorization(dir.path(), ca, kClient, "alice", kRefresh);
    ASSERT_TRUE(authorization.ok()) << TempDir::Read(dir.File("oauth2-server.out"));
    authorization.Control(R"({"rotate": true, "mode": "stall"})");
    const std::string host = "pop.vx.test";
    ASSERT_TRUE(Keyring::Store("alice", host, kRefresh, 20, "oauth2").ok());

    MailService::Options options;
    options.caFile = ca.ca_file();
    options.connectTimeout = 600;
    options.ioTimeout = 600;
    options.extra = "check_timeout = 0\n[[account]]\nuser = \"alice\"\nhost = \"" + host +
                    "\"\n[account.oauth2]\nclient_id = \"" + kClient + "\"\ntoken_url = \"" + authorization.TokenUrl() +
                    "\"\nscope = \"pop\"\n";
    MailService service(dir.path(), options);
    ASSERT_TRUE(service.Start());
    auto log = [&] { return TempDir::Read(dir.File("maild.log")); };

    mail_pop_account account = PopAccount("alice", "", host);
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    auto call = CheckInBackground();
    ASSERT_TRUE(WaitUntil([&] { return !authorization.Requests().empty(); })) << log();
    ASSERT_EQ(authorization.Requests(), (std::vector<std::string> {"stall"}));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(service.Process()->pid(), SIGTERM), 0);
    const int exit_code = service.Process()->WaitForExit();
    std::cout << "SIGTERM ended the refresh and the service in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
    EXPECT_EQ(exit_code, 0) << log();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(call.get(), B_MAIL_ACCESS_ERROR);
    EXPECT_NE(log().find("check alice@" + host + ": status 0x80008004, 0 delivered, 0 bytes, "), std::string::npos)
        << log();
    EXPECT_NE(log().find(": stopped before it answered\n"), std::string::npos) << log();
    EXPECT_NE(log().find("stop requested"), std::string::npos) << log();
    EXPECT_EQ(Lookup(dir, host), kRefresh);
    EXPECT_EQ(log().find(kRefresh), std::string::npos);
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

} // namespace
