// TLS session resumption against a real Dovecot: a later connection to the
// same server resumes the session the first one was given; another CA file,
// another host name for the same server or a server that does not resume
// all get a full handshake with every check, and the checks still pass.
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/tls/TlsClientContext.h>
#include <mailservice/tls/TlsStream.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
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

// A leaf for localhost signed by `ca` (its ca.pem and ca.key in `dir`)
// that is valid from a minute ago until `not_after`: written to
// `dir`/short.pem and short.key. Empty on success, else what failed.
std::string IssueShortLived(const std::string& dir, time_t not_after)
{
    auto read_pem = [](const std::string& path, auto reader) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        auto* got = f ? reader(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        return got;
    };
    std::unique_ptr<X509, decltype(&X509_free)> ca(read_pem(dir + "/ca.pem", PEM_read_X509), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(read_pem(dir + "/ca.key", PEM_read_PrivateKey),
                                                               EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!ca || !ca_key || !key || !cert)
        return "cannot load the CA or make a key";
    time_t now = std::time(nullptr);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(now));
    X509_time_adj(X509_getm_notBefore(cert.get()), -60, &now);
    X509_time_adj(X509_getm_notAfter(cert.get()), not_after - now, &now);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ext_ctx;
    X509V3_set_ctx(&ext_ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "DNS:localhost");
    if (!san || X509_add_ext(cert.get(), san, -1) != 1) {
        X509_EXTENSION_free(san);
        return "cannot add the subjectAltName";
    }
    X509_EXTENSION_free(san);
    if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
        return "cannot sign";
    std::FILE* c = std::fopen((dir + "/short.pem").c_str(), "w");
    std::FILE* k = std::fopen((dir + "/short.key").c_str(), "w");
    const bool written = c && k && PEM_write_X509(c, cert.get()) == 1 &&
                         PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c)
        std::fclose(c);
    if (k)
        std::fclose(k);
    return written ? std::string() : "cannot write the certificate";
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
    const time_t not_after = std::time(nullptr) + 3600;
    ASSERT_EQ(IssueShortLived(dir.path(), not_after), "");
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
    FetchOptions options;
    options.maildir = local.File("Maildir");
    options.state_dir = local.File("state");
    options.ca_file = server.ca_file();
    options.connect_timeout_s = 10;
    options.io_timeout_s = 30;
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
