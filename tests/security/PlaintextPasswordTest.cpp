// No password travels before TLS unless allow_plaintext is set and the
// server is on a loopback address, and then only to a server that offers no
// STLS: one that offers it gets STLS first, and one that refuses it gets no
// login at all. Real Dovecot and SMTP servers behind a FaultProxy that
// records what the client sent, and a scripted POP3 server for the refusal.
#include <kit/mail/MailKit.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/smtp/OutboxSender.h>
#include <tests/pop3/ScriptedPop3Server.h>
#include <tests/security/QueuedMessage.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FaultProxy.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

constexpr char kPassword[] = "Vx-pl41n-s3cret";
// AUTH PLAIN's argument for alice / kPassword, as a client would send it.
constexpr char kPlainAuth[] = "AGFsaWNlAFZ4LXBsNDFuLXMzY3JldA==";

// A local IPv4 address that is not loopback, or "" when there is none.
std::string NonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        found = ::inet_ntop(AF_INET, &a, text, sizeof text);
    }
    ::freeifaddrs(list);
    return found;
}

bool HoldsPassword(const std::string& sent)
{
    return sent.find(kPassword) != std::string::npos || sent.find(kPlainAuth) != std::string::npos ||
           sent.find("PASS ") != std::string::npos || sent.find("AUTH ") != std::string::npos;
}

TEST(PlaintextPassword, Pop3SendsThePasswordInTheClearOnlyWhenAllowedAndLoopback)
{
    DovecotServer::Options o;
    o.users = {{"alice", kPassword}};
    DovecotServer dovecot(o);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    TempDir local("vx-sec-plain-");
    const std::string other = NonLoopbackAddress();

    struct Case {
        const char* name;
        bool stls_server; // the listener offers STLS
        bool allow_plaintext;
        std::string listen;     // where the client connects
        bool password_in_clear; // expected
        int32_t status;
    };
    std::vector<Case> cases = {
        {"no STLS offered, plaintext not allowed", false, false, "127.0.0.1", false, B_MAIL_ACCESS_ERROR},
        {"STLS offered", true, false, "127.0.0.1", false, 0},
        {"STLS offered, plaintext allowed", true, true, "127.0.0.1", false, 0},
        {"allowed, loopback", false, true, "127.0.0.1", true, 0},
    };
    if (!other.empty())
        cases.push_back({"allowed, not loopback", false, true, other, false, B_MAIL_ACCESS_ERROR});
    else
        std::printf("no non-loopback IPv4 address here: the 'allowed, not loopback' case is skipped\n");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultProxy proxy(c.stls_server ? "127.0.0.1" : DovecotServer::plain_address(),
                         c.stls_server ? dovecot.pop3_port() : dovecot.plain_port(), c.listen);
        proxy.Arm(FaultProxy::Fault {});
        FetchOptions options;
        options.maildir = local.File("Maildir");
        options.state_dir = local.File("state");
        options.ca_file = dovecot.ca_file();
        options.allow_plaintext = c.allow_plaintext;
        options.connect_timeout_s = 5;
        options.io_timeout_s = 10;
        const std::string host =
            "pop3://" + (c.stls_server ? std::string("localhost") : c.listen) + ":" + std::to_string(proxy.port());
        FetchReport report = MailFetcher(options).Fetch({"alice", SecretString(kPassword), host});
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_EQ(HoldsPassword(proxy.transcript().to_server), c.password_in_clear);
        EXPECT_EQ(report.detail.find(kPassword), std::string::npos);
    }
}

// A server that offers STLS and then refuses it: the check ends there with
// the server's words, and no login follows in the clear, also where
// plaintext is allowed (allow_plaintext is for a server that offers no
// STLS; one that offers it may not be talked out of it).
TEST(PlaintextPassword, Pop3RefusedStlsEndsTheCheckWithoutALogin)
{
    TempDir local("vx-sec-stls-refused-");
    for (bool allow_plaintext : {false, true}) {
        SCOPED_TRACE(allow_plaintext ? "plaintext allowed" : "plaintext not allowed");
        ScriptedPop3Server server("+OK hi\r\n", {
                                                    {"CAPA", "+OK\r\nSTLS\r\nUSER\r\nUIDL\r\n.\r\n"},
                                                    {"STLS", "-ERR [SYS/TEMP] TLS is not available now\r\n"},
                                                    {"USER", "+OK\r\n"},
                                                    {"PASS", "+OK\r\n"},
                                                    {"LIST", "+OK\r\n1 40\r\n.\r\n"},
                                                    {"UIDL", "+OK\r\n1 uid-1\r\n.\r\n"},
                                                    {"RETR", "+OK\r\nSubject: x\r\n\r\nbody\r\n.\r\n"},
                                                    {"DELE", "+OK\r\n"},
                                                    {"QUIT", "+OK\r\n"},
                                                });
        FetchOptions options;
        options.maildir = local.File("Maildir");
        options.state_dir = local.File("state");
        options.allow_plaintext = allow_plaintext;
        options.connect_timeout_s = 5;
        options.io_timeout_s = 10;
        const std::string host = "pop3://127.0.0.1:" + std::to_string(server.port());
        FetchReport report = MailFetcher(options).Fetch({"alice", SecretString(kPassword), host});
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
        EXPECT_EQ(report.detail, "STLS refused: server said: -ERR [SYS/TEMP] TLS is not available now");
        EXPECT_EQ(report.delivered, 0);
        std::string received;
        for (const std::string& chunk : server.reads())
            received += chunk;
        EXPECT_FALSE(HoldsPassword(received)) << received;
        EXPECT_EQ(received.find("USER"), std::string::npos) << received;
    }
}

TEST(PlaintextPassword, SmtpSendsThePasswordInTheClearOnlyWhenAllowedAndLoopback)
{
    TempDir dir("vx-sec-plain-smtp-");
    const std::string other = NonLoopbackAddress();
    SmtpServer::Options so;
    so.mode = "plain"; // offers AUTH without TLS
    so.user = "alice";
    so.password = kPassword;
    ::mkdir(dir.File("server").c_str(), 0700);
    SmtpServer server(dir.File("server"), so);

    struct Case {
        const char* name;
        bool allow_plaintext;
        std::string listen;
        bool password_in_clear;
    };
    std::vector<Case> cases = {{"plaintext not allowed", false, "127.0.0.1", false},
                               {"allowed, loopback", true, "127.0.0.1", true}};
    if (!other.empty())
        cases.push_back({"allowed, not loopback", true, other, false});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultProxy proxy("127.0.0.1", server.port(), c.listen);
        proxy.Arm(FaultProxy::Fault {});
        SendOptions options;
        options.outbox = dir.File("outbox" + std::to_string(++n));
        options.sent = dir.File("sent" + std::to_string(n));
        options.smtp = "smtp://" + c.listen + ":" + std::to_string(proxy.port());
        options.allow_plaintext = c.allow_plaintext;
        options.login = SmtpLogin::kAccount;
        options.connect_timeout_s = 5;
        options.io_timeout_s = 10;
        ASSERT_NO_FATAL_FAILURE(QueueMessage(dir, options.outbox));
        SendReport report =
            OutboxSender(std::move(options)).SendAll({"alice", SecretString(kPassword), "alice@vx.test"});
        EXPECT_EQ(report.status == 0, c.password_in_clear) << report.detail;
        EXPECT_EQ(HoldsPassword(proxy.transcript().to_server), c.password_in_clear);
        EXPECT_EQ(report.detail.find(kPassword), std::string::npos);
    }
}

} // namespace
