// TLS session resumption against a real Dovecot: a later connection to the
// same server resumes the session the first one was given; another CA file,
// another host name for the same server or a server that does not resume
// all get a full handshake with every check, and the checks still pass.
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/tls/TlsClientContext.h>
#include <mailservice/tls/TlsStream.h>
#include <tests/support/DovecotFetchOptions.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

struct Handshake {
    int status = -1;
    bool resumed = false;
    std::string error;
};

// One connection to `host`:`port` with TLS from the start; reads the
// greeting, which also takes in the session tickets the server sends after
// its handshake.
Handshake Connect(const std::string& host, bool is_ip, uint16_t port, const std::string& ca_file)
{
    Handshake out;
    TlsStream stream;
    Result<void> step = stream.Connect(host, port, 10);
    if (step.ok())
        step = stream.StartTls(host, is_ip, ca_file, 10);
    out.resumed = stream.resumed();
    if (!step.ok()) {
        out.status = step.status();
        out.error = step.message();
        return out;
    }
    char buf[512];
    Result<size_t> n = stream.Read(buf, sizeof buf, 10000);
    if (!n.ok() || n.value() < 3 || std::string(buf, 3) != "+OK") {
        out.status = -1;
        out.error = "no greeting: " + (n.ok() ? std::string() : n.message());
        return out;
    }
    out.status = 0;
    (void)stream.WriteAll("QUIT\r\n", 6, 10000);
    return out;
}

DovecotServer::Options Resuming()
{
    DovecotServer::Options o;
    o.login_process_per_connection = false;
    return o;
}

#define ASSERT_SERVER(server) ASSERT_TRUE((server).ok()) << (server).error()

// Certificates are checked as if the clock read `when`, until this goes.
class CheckTimeSet {
public:
    explicit CheckTimeSet(time_t when) { TlsClientContext::SetCheckTimeForTests(when); }
    ~CheckTimeSet() { TlsClientContext::SetCheckTimeForTests(std::nullopt); }
    CheckTimeSet(const CheckTimeSet&) = delete;
    CheckTimeSet& operator=(const CheckTimeSet&) = delete;
};

} // namespace

TEST(TlsResumption, LaterConnectionsToTheSameServerResume)
{
    DovecotServer server(Resuming());
    ASSERT_SERVER(server);
    Handshake first = Connect("localhost", false, server.pop3s_port(), server.ca_file());
    ASSERT_EQ(first.status, 0) << first.error;
    EXPECT_FALSE(first.resumed);
    // Each resumed connection is given fresh tickets for the next.
    for (int i = 0; i < 3; ++i) {
        Handshake later = Connect("localhost", false, server.pop3s_port(), server.ca_file());
        ASSERT_EQ(later.status, 0) << later.error;
        EXPECT_TRUE(later.resumed) << "connection " << i + 2;
    }
}

TEST(TlsResumption, AnotherCaFileOrHostNameStartsAfresh)
{
    DovecotServer server(Resuming());
    ASSERT_SERVER(server);
    TempDir dir("vx-resume-");
    const uint16_t port = server.pop3s_port();
    ASSERT_EQ(Connect("localhost", false, port, server.ca_file()).status, 0);

    // The same CA under another path: another context, nothing to offer.
    const std::string copy = dir.File("ca-copy.pem");
    std::filesystem::copy_file(server.ca_file(), copy);
    Handshake other_file = Connect("localhost", false, port, copy);
    ASSERT_EQ(other_file.status, 0) << other_file.error;
    EXPECT_FALSE(other_file.resumed);
    EXPECT_TRUE(Connect("localhost", false, port, copy).resumed);

    // The file replaced by one with the same contents (new inode).
    std::filesystem::copy_file(server.ca_file(), copy + ".new");
    std::filesystem::rename(copy + ".new", copy);
    Handshake replaced = Connect("localhost", false, port, copy);
    ASSERT_EQ(replaced.status, 0) << replaced.error;
    EXPECT_FALSE(replaced.resumed);

    // The same server by its IP address (the certificate names it too).
    Handshake by_ip = Connect("127.0.0.1", true, port, server.ca_file());
    ASSERT_EQ(by_ip.status, 0) << by_ip.error;
    EXPECT_FALSE(by_ip.resumed);
    EXPECT_TRUE(Connect("127.0.0.1", true, port, server.ca_file()).resumed);

    // What the name's connections were given is still there for the name.
    EXPECT_TRUE(Connect("localhost", false, port, server.ca_file()).resumed);
}

// A session is never offered to a server other than the one that issued
// it: a second Dovecot with its own CA on another port, and then the first
// server's sessions are still good there.
TEST(TlsResumption, SessionsStayWithTheirServer)
{
    DovecotServer first(Resuming());
    DovecotServer second(Resuming());
    ASSERT_SERVER(first);
    ASSERT_SERVER(second);
    ASSERT_EQ(Connect("localhost", false, first.pop3s_port(), first.ca_file()).status, 0);
    // The first server's CA does not vouch for the second server.
    Handshake wrong = Connect("localhost", false, second.pop3s_port(), first.ca_file());
    EXPECT_NE(wrong.status, 0);
    EXPECT_FALSE(wrong.resumed);
    Handshake right = Connect("localhost", false, second.pop3s_port(), second.ca_file());
    ASSERT_EQ(right.status, 0) << right.error;
    EXPECT_FALSE(right.resumed);
    EXPECT_TRUE(Connect("localhost", false, first.pop3s_port(), first.ca_file()).resumed);
}

// A resumed connection is held to the clock as a full handshake is: once
// the server's certificate has expired, the session it issued while the
// certificate was good no longer gets a connection through, nor does any
// later one. The clock the certificates are checked against is moved past
// the certificate's end (the sessions themselves keep the real clock).
TEST(TlsResumption, ExpiredCertificateIsRefusedOnAResumedConnection)
{
    TempDir dir("vx-resume-");
    TestCa ca(dir.path());
    // A leaf for localhost valid from a minute ago for an hour.
    const time_t not_after = std::time(nullptr) + 3600;
    TestCa::Leaf leaf;
    leaf.valid_from_s = -60;
    leaf.valid_until_s = static_cast<long>(not_after - std::time(nullptr));
    std::string error;
    ASSERT_TRUE(ca.Forge(leaf, dir.File("short.pem"), dir.File("short.key"), &error)) << error;
    DovecotServer::Options options = Resuming();
    options.extra_config = "ssl_cert = <" + dir.File("short.pem") + "\nssl_key = <" + dir.File("short.key") + "\n";
    DovecotServer server(options);
    ASSERT_SERVER(server);
    const uint16_t port = server.pop3s_port();
    Handshake first = Connect("localhost", false, port, ca.ca_file());
    ASSERT_EQ(first.status, 0) << first.error;
    Handshake second = Connect("localhost", false, port, ca.ca_file());
    ASSERT_EQ(second.status, 0) << second.error;
    ASSERT_TRUE(second.resumed);

    CheckTimeSet later(not_after + 60);
    Handshake expired = Connect("localhost", false, port, ca.ca_file());
    EXPECT_TRUE(expired.resumed);
    EXPECT_NE(expired.status, 0);
    EXPECT_NE(expired.error.find("expired"), std::string::npos) << expired.error;
    Handshake again = Connect("localhost", false, port, ca.ca_file());
    EXPECT_FALSE(again.resumed);
    EXPECT_NE(again.status, 0);
}

// What a context verified and kept goes with its CA file's state: the file
// replaced by one of another CA refuses the server at once, though the
// older context had verified its certificates and holds its sessions.
TEST(TlsResumption, ReplacedCaFileNoLongerVouchesForAVerifiedServer)
{
    DovecotServer server(Resuming());
    ASSERT_SERVER(server);
    TempDir dir("vx-resume-");
    TestCa other(dir.path());
    const std::string ca_file = dir.File("trusted.pem");
    std::filesystem::copy_file(server.ca_file(), ca_file);
    const uint16_t port = server.pop3s_port();
    ASSERT_EQ(Connect("localhost", false, port, ca_file).status, 0);
    Handshake resumed = Connect("localhost", false, port, ca_file);
    ASSERT_EQ(resumed.status, 0) << resumed.error;
    ASSERT_TRUE(resumed.resumed);

    std::filesystem::copy_file(other.ca_file(), ca_file + ".new");
    std::filesystem::rename(ca_file + ".new", ca_file);
    Handshake refused = Connect("localhost", false, port, ca_file);
    EXPECT_NE(refused.status, 0);
    EXPECT_FALSE(refused.resumed);
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
}

TEST(TlsResumption, ServerThatDoesNotResumeGetsFullHandshakes)
{
    DovecotServer server; // a login process, and TLS keys, per connection
    ASSERT_SERVER(server);
    for (int i = 0; i < 2; ++i) {
        Handshake h = Connect("localhost", false, server.pop3s_port(), server.ca_file());
        ASSERT_EQ(h.status, 0) << h.error;
        EXPECT_FALSE(h.resumed) << "connection " << i + 1;
    }
}

// The service's checks: the second check of an account, and a check of
// another account on the same server, resume; the service's counts (its
// log line at exit) say so.
TEST(TlsResumption, SecondCheckResumes)
{
    DovecotServer::Options o = Resuming();
    o.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
    DovecotServer server(o);
    ASSERT_SERVER(server);
    ASSERT_FALSE(server.AddMessage("alice", "Subject: one\r\n\r\nbody\r\n").empty());
    TempDir local("vx-resume-");
    FetchOptions options = DovecotFetchOptions(server, local);
    MailFetcher fetcher(options);
    const std::string host = "localhost:" + std::to_string(server.pop3s_port());

    const TlsClientContext::Counts before = TlsClientContext::Totals();
    FetchReport report = fetcher.Fetch({"alice", SecretString("alice-secret"), host});
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, 1);
    const TlsClientContext::Counts after_first = TlsClientContext::Totals();
    EXPECT_EQ(after_first.handshakes - before.handshakes, 1u);
    EXPECT_EQ(after_first.resumed - before.resumed, 0u);

    ASSERT_FALSE(server.AddMessage("alice", "Subject: two\r\n\r\nbody\r\n").empty());
    report = fetcher.Fetch({"alice", SecretString("alice-secret"), host});
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, 1);
    report = fetcher.Fetch({"bob", SecretString("bob-secret"), host});
    ASSERT_EQ(report.status, 0) << report.detail;
    const TlsClientContext::Counts after = TlsClientContext::Totals();
    EXPECT_EQ(after.handshakes - after_first.handshakes, 2u);
    EXPECT_EQ(after.resumed - after_first.resumed, 2u);
    EXPECT_EQ(server.CountMessages("alice"), 0u);
}
