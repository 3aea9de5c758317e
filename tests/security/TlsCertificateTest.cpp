// Certificates the client must refuse, against the real Dovecot (implicit
// TLS and STLS) and the real SMTP server (implicit TLS): expired, not yet
// valid, self-signed, for another name, and names with an embedded NUL.
// A good certificate from the same CA is accepted, so each refusal is the
// certificate's doing. A refused server never gets the password.
#include <tests/security/QueuedMessage.h>

#include <kit/mail/MailKit.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/smtp/OutboxSender.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// One certificate to serve and the verdict expected of the client; both tests below run through
// the same list.
struct CertCase {
    const char* name;
    TestCa::Leaf spec;
    bool accepted;
};

// Each bad leaf starts as a copy of the good one and changes only what its case is about, so a
// refusal can be traced to that property.
std::vector<CertCase> Cases()
{
    using namespace std::string_literals;
    TestCa::Leaf good;
    TestCa::Leaf expired = good;
    // Offsets in seconds: this validity ran from three days ago (-259200) to one day ago (-86400).
    // The future leaf mirrors it, starting one day ahead.
    expired.valid_from_s = -3 * 86400;
    expired.valid_until_s = -86400;
    TestCa::Leaf future = good;
    future.valid_from_s = 86400;
    future.valid_until_s = 3 * 86400;
    TestCa::Leaf self = good;
    self.self_signed = true;
    TestCa::Leaf other = good;
    other.common_name = other.dns_name = "mail.other.example";
    TestCa::Leaf nul_san = good;
    // The s suffix keeps the whole literal, NUL included; a plain char array turned into a
    // std::string would stop at "localhost". That is also all a C string comparison would see, and
    // it is the host the tests connect to.
    nul_san.common_name = nul_san.dns_name = "localhost\0.evil.example"s;
    TestCa::Leaf nul_cn = good;
    nul_cn.common_name = "localhost\0.evil"s;
    nul_cn.dns_name = "";
    return {{"good", good, true},
            {"expired", expired, false},
            {"not yet valid", future, false},
            {"self-signed", self, false},
            {"another name", other, false},
            {"NUL in the DNS name", nul_san, false},
            {"NUL in the common name", nul_cn, false}};
}

const char kMessage[] = "From: a@vx.test\r\nTo: alice@vx.test\r\nSubject: cert\r\n\r\nbody\r\n";

// One Dovecot serves all the cases: its certificate files are overwritten and it is told to
// reload. Each case then fetches once over implicit TLS and once over STLS, and the messages left
// on the server show how far the session got.
TEST(TlsCertificates, Pop3RefusesEveryBadCertificate)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string certs = dovecot.dir() + "/certs";
    TempDir local("vx-sec-cert-");
    for (const CertCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(dovecot.ca().Forge(c.spec, certs + "/server.pem", certs + "/server.key", &error)) << error;
        // Dovecot reads its certificate again on SIGHUP; wait until it serves it.
        const std::string wanted = TempDir::Read(certs + "/server.pem");
        ASSERT_EQ(::kill(std::atoi(TempDir::Read(dovecot.dir() + "/run/master.pid").c_str()), SIGHUP), 0);
        // Marks where this case's log starts, so that logins of earlier cases are not found by the
        // search at the end.
        const size_t log_before = dovecot.Log().size();
        // The reload is asynchronous; a fetch made too soon would meet the previous case's
        // certificate and be judged by the wrong verdict.
        const bool serving = WaitUntil([&] { return TestCa::Served(dovecot.pop3s_port(), local.path()) == wanted; },
                                       std::chrono::seconds(30), std::chrono::milliseconds(50));
        ASSERT_TRUE(serving) << "Dovecot does not serve the new certificate\n" << dovecot.Log();

        for (const char* form : {"pop3s://localhost:%u", "pop3://localhost:%u"}) {
            SCOPED_TRACE(form);
            // A new message for each form leaves exactly one in the mailbox: 0 afterwards means it
            // was fetched and removed, 1 that it was not touched.
            dovecot.AddMessage("alice", kMessage);
            char host[64];
            std::snprintf(host, sizeof host, form,
                          unsigned {form[4] == 's' ? dovecot.pop3s_port() : dovecot.pop3_port()});
            FetchOptions options;
            options.maildir = local.File("Maildir");
            options.state_dir = local.File("state");
            options.ca_file = dovecot.ca_file();
            options.connect_timeout_s = 5;
            options.io_timeout_s = 10;
            FetchReport report = MailFetcher(options).Fetch({"alice", SecretString("alice-secret"), host});
            if (c.accepted) {
                EXPECT_EQ(report.status, 0) << report.detail;
                EXPECT_EQ(dovecot.CountMessages("alice"), 0u);
            } else {
                EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
                EXPECT_EQ(dovecot.CountMessages("alice"), 1u) << "the session went on past the handshake";
                for (const char* sub : {"/new", "/cur"}) // no trusted session can take it: clear by hand
                    for (const auto& entry : std::filesystem::directory_iterator(dovecot.maildir("alice") + sub))
                        std::filesystem::remove(entry.path());
            }
        }
        // Looked up once for both forms: a refused certificate must have led to no login in
        // either.
        EXPECT_EQ(dovecot.Log().find("Login: user=<alice>", log_before) != std::string::npos, c.accepted)
            << "a login happened (or did not) against the certificate's verdict";
    }
}

// Each case starts its own server with its own leaf, so there is no reload to wait for.
TEST(TlsCertificates, SmtpRefusesEveryBadCertificate)
{
    TempDir dir("vx-sec-smtp-cert-");
    TestCa ca(dir.path());
    int i = 0;
    for (const CertCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own files and directories: leaf1, server1, outbox1 and
        // sent1 for the first. A message kept by a refused case thus cannot turn up in the next.
        const std::string stem = dir.File("leaf" + std::to_string(++i));
        std::string error;
        ASSERT_TRUE(ca.Forge(c.spec, stem + ".pem", stem + ".key", &error)) << error;
        const std::string server_dir = dir.File("server" + std::to_string(i));
        ::mkdir(server_dir.c_str(), 0700);
        SmtpServer::Options so;
        so.mode = "tls";
        so.cert = stem + ".pem";
        so.key = stem + ".key";
        SmtpServer server(server_dir, so);

        SendOptions options;
        options.outbox = dir.File("outbox" + std::to_string(i));
        options.sent = dir.File("sent" + std::to_string(i));
        options.smtp = "smtps://localhost:" + std::to_string(server.port());
        options.ca_file = ca.ca_file();
        // With no login, the certificate is what decides between the two outcomes.
        options.login = SmtpLogin::kNone;
        options.connect_timeout_s = 5;
        options.io_timeout_s = 10;
        // A fatal failure inside a helper only returns from the helper; this wrapper ends the test
        // as well.
        ASSERT_NO_FATAL_FAILURE(QueueMessage(dir, options.outbox, "cert"));

        SendReport report =
            OutboxSender(std::move(options)).SendAll({"alice", SecretString("alice-secret"), "alice@vx.test"});
        if (c.accepted) {
            EXPECT_EQ(report.status, 0) << report.detail;
            EXPECT_EQ(server.Messages().size(), 1u);
        } else {
            EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
            // A refused server must not cost the message: it is counted as kept, and the server
            // has received nothing.
            EXPECT_EQ(report.kept, 1);
            EXPECT_TRUE(server.Messages().empty());
        }
    }
}

} // namespace
