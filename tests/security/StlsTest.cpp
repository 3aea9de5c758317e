// After STLS the client throws away what it had before TLS: plaintext the
// server (or anyone on the path) sent after "+OK Begin TLS" is neither fed
// to TLS nor read as a reply, and the capabilities are asked again.
#include <tests/security/StlsInjectionServer.h>

#include <kit/mail/MailKit.h>
#include <mailservice/fetch/MailFetcher.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Stls, PlaintextAfterBeginTlsIsDroppedAndCapabilitiesAreAskedAgain)
{
    TempDir dir("vx-sec-stls-");
    TestCa ca(dir.path());
    TestCa::Pair pair = ca.Issue("server", "localhost");
    // Replies a confused client could take for its login and the mailbox.
    const std::vector<std::string> injections = {
        "+OK Logged in.\r\n+OK 1 messages:\r\n1 100\r\n.\r\n",
        "\x16\x03\x03\x00\x05hello", // looks like the start of a TLS record
        "+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n",
    };
    for (const std::string& injected : injections) {
        SCOPED_TRACE(testing::PrintToString(injected));
        StlsInjectionServer server(pair.cert, pair.key, injected);
        FetchOptions options;
        options.maildir = dir.File("Maildir");
        options.state_dir = dir.File("state");
        options.ca_file = ca.ca_file();
        options.connect_timeout_s = 5;
        options.io_timeout_s = 5;
        FetchReport report = MailFetcher(options).Fetch(
            {"alice", SecretString("alice-secret"), "pop3://127.0.0.1:" + std::to_string(server.port())});

        // The refusal of PASS over TLS is what ends the session: the
        // injected "+OK Logged in." was not taken for a reply.
        EXPECT_EQ(report.status, B_MAIL_WRONG_PASSWORD) << report.detail;
        EXPECT_EQ(report.delivered, 0);
        std::vector<std::string> before = server.plaintext_commands();
        std::vector<std::string> after = server.tls_commands();
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(before.back(), "STLS");
        for (const std::string& c : before)
            EXPECT_EQ(c.find("alice-secret"), std::string::npos) << "password before TLS";
        ASSERT_FALSE(after.empty()) << "no command over TLS";
        EXPECT_NE(after.front(), "<handshake failed>") << "the injected bytes were fed to TLS";
        EXPECT_EQ(after.front(), "CAPA") << "capabilities were not asked again after STLS";
        EXPECT_TRUE(std::find(after.begin(), after.end(), "USER alice") != after.end())
            << "the login did not follow the capabilities given over TLS";
        for (const std::string& c : after)
            EXPECT_NE(c.rfind("AUTH", 0), 0u) << "used a capability from before TLS";
    }
}

} // namespace
