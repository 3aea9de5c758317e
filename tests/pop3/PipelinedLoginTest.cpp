// What goes out around the login: with PIPELINING, USER rides with PASS,
// but nothing goes behind the command that completes the login before its
// answer is read; after it, LIST and UIDL go together. Seen where the
// server reads (one entry per read; every write of the client but the last
// waits for an answer, so each read is one write): through a FaultProxy in
// front of Dovecot, and in a scripted peer for the answers Dovecot never
// gives.
#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/line/SessionTranscript.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FaultProxy.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <openssl/evp.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const char kUser[] = "alice";
const char kPassword[] = "alice-secret";

std::string Base64(const std::string& in)
{
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The AUTH PLAIN line for kUser and kPassword.
std::string PlainLogin()
{
    return "AUTH PLAIN " + Base64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword) + "\r\n";
}

std::string Md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char kHex[] = "0123456789abcdef";
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The lengths of the TLS records of type application data (23) in the
// client's stream. Under TLS 1.3 every record after the ClientHello is one,
// the client's Finished first.
std::vector<size_t> ApplicationRecords(const std::string& stream)
{
    std::vector<size_t> out;
    for (size_t p = 0; p + 5 <= stream.size();) {
        const size_t length =
            (static_cast<unsigned char>(stream[p + 3]) << 8) | static_cast<unsigned char>(stream[p + 4]);
        if (static_cast<unsigned char>(stream[p]) == 23)
            out.push_back(length);
        p += 5 + length;
    }
    return out;
}

// What the session told its onlooker.
class Recorder : public SessionTranscript {
public:
    void Connected(const std::string&) override { }
    void Tls(const TlsPeer&) override { }
    void Sent(const std::string& line) override { sent.push_back(line); }
    void Received(const std::string& line) override { received.push_back(line); }
    void Capabilities(const std::set<std::string>&, const std::set<std::string>&) override { }
    void LoggedIn(const std::string&) override { }
    void Mailbox(uint64_t, uint64_t) override { }

    std::vector<std::string> sent, received;
};

class PipelinedLoginTest : public ::testing::Test {
protected:
    FetchOptions Options() const
    {
        FetchOptions o;
        o.maildir = local_.File("Maildir");
        o.state_dir = local_.File("state");
        o.connect_timeout_s = 10;
        o.io_timeout_s = 10;
        return o;
    }
    static std::string At(const std::string& scheme, uint16_t port)
    {
        return scheme + "127.0.0.1:" + std::to_string(port);
    }

    TempDir local_ {"vx-pipelined-"};
};

} // namespace

// Dovecot offers PIPELINING: AUTH PLAIN alone, then LIST and UIDL in one
// write (plain POP3 on loopback, where the relay sees the lines), QUIT with
// the last DELEs, and the read-only check's STAT in the TLS record after
// AUTH's.
TEST_F(PipelinedLoginTest, DovecotGetsTheTransactionOnceTheLoginIsAnswered)
{
    DovecotServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    {
        FaultProxy relay(DovecotServer::plain_address(), server.plain_port());
        FetchOptions options = Options();
        options.allow_plaintext = true;
        FetchReport report = MailFetcher(options).Fetch({kUser, SecretString(kPassword), At("pop3://", relay.port())});
        ASSERT_EQ(report.status, 0) << report.detail;
        // QUIT's answer is not waited for: the relay may pass it on a moment later.
        WaitUntil([&] { return relay.transcript().client_reads.size() >= 4; });
        EXPECT_EQ(relay.transcript().client_reads,
                  (std::vector<std::string> {"CAPA\r\n", PlainLogin(), "LIST\r\nUIDL\r\n", "QUIT\r\n"}));
    }
    { // Three messages: fetched together, then deleted together with QUIT behind.
        for (const char* subject : {"one", "two", "three"})
            ASSERT_FALSE(server.AddMessage(kUser, std::string("Subject: ") + subject + "\r\n\r\nbody\r\n").empty());
        FaultProxy relay(DovecotServer::plain_address(), server.plain_port());
        FetchOptions options = Options();
        options.allow_plaintext = true;
        FetchReport report = MailFetcher(options).Fetch({kUser, SecretString(kPassword), At("pop3://", relay.port())});
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, 3);
        EXPECT_EQ(
            relay.transcript().client_reads,
            (std::vector<std::string> {"CAPA\r\n", PlainLogin(), "LIST\r\nUIDL\r\n", "RETR 1\r\nRETR 2\r\nRETR 3\r\n",
                                       "DELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n"}));
        EXPECT_EQ(server.CountMessages(kUser), 0u);
    }
    {
        ASSERT_FALSE(server.AddMessage(kUser, "Subject: two\r\n\r\nbody\r\n").empty());
        FaultProxy relay("127.0.0.1", server.pop3s_port());
        FetchOptions options = Options();
        options.ca_file = server.ca_file();
        Recorder seen;
        FetchReport report = MailFetcher(options).Check(
            {kUser, SecretString(kPassword), "localhost:" + std::to_string(relay.port())}, &seen);
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(seen.sent, (std::vector<std::string> {"CAPA", "AUTH PLAIN ********", "STAT", "QUIT"}));
        // Finished, CAPA, AUTH, STAT, QUIT (and the closing alert). The
        // cipher adds the same to every record: CAPA and QUIT (6 bytes each)
        // show how much.
        const std::vector<size_t> records = ApplicationRecords(relay.transcript().to_server);
        ASSERT_GE(records.size(), 5u);
        const size_t overhead = records[1] - 6;
        EXPECT_EQ(records[2] - overhead, PlainLogin().size()) << "AUTH alone";
        EXPECT_EQ(records[3] - overhead, 6u) << "STAT next";
        EXPECT_EQ(records[4] - overhead, 6u) << "then QUIT";
        EXPECT_EQ(server.CountMessages(kUser), 1u);
    }
}

// The scripted peer offers what each case needs and answers each command
// line as told ("-ERR unknown" to anything else).
TEST_F(PipelinedLoginTest, WhatGoesOutWithTheLoginTable)
{
    const std::string capa = "+OK\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nSASL PLAIN\r\n";
    const std::string pipelining = capa + "PIPELINING\r\n.\r\n";
    const std::string empty = "+OK\r\n.\r\n";
    const std::string stamp = "<1896.697170952@vx.test>";
    struct Case {
        const char* what;
        std::string capa;
        std::map<std::string, std::string> answers;
        std::string auth;                // FetchOptions::auth
        bool check;                      // the read-only check (STAT) instead of a fetch
        std::vector<std::string> writes; // as the server reads them; SCRAM and token lines shown as <...>
        int32_t status;
        std::string detail;        // exactly; a prefix where `prefix`
        std::string last_received; // the last line the session read
        bool prefix = false;
    } cases[] = {
        {"no PIPELINING: one command at a time",
         capa + ".\r\n",
         {{"AUTH", "+OK in\r\n"}, {"LIST", empty}, {"UIDL", empty}},
         "",
         false,
         {"CAPA\r\n", PlainLogin(), "LIST\r\n", "UIDL\r\n", "QUIT\r\n"},
         0,
         "ok",
         "+OK"},
        {"no PIPELINING, check",
         capa + ".\r\n",
         {{"AUTH", "+OK in\r\n"}, {"STAT", "+OK 0 0\r\n"}, {"QUIT", "+OK bye\r\n"}},
         "",
         true,
         {"CAPA\r\n", PlainLogin(), "STAT\r\n", "QUIT\r\n"},
         0,
         "ok",
         "+OK bye"},
        {"PIPELINING: LIST and UIDL together, after AUTH's answer",
         pipelining,
         {{"AUTH", "+OK in\r\n"}, {"LIST", empty}, {"UIDL", empty}},
         "",
         false,
         {"CAPA\r\n", PlainLogin(), "LIST\r\nUIDL\r\n", "QUIT\r\n"},
         0,
         "ok",
         "+OK"},
        {"+OK to AUTH, then STAT",
         pipelining,
         {{"AUTH", "+OK in\r\n"}, {"STAT", "+OK 2 320\r\n"}, {"QUIT", "+OK bye\r\n"}},
         "",
         true,
         {"CAPA\r\n", PlainLogin(), "STAT\r\n", "QUIT\r\n"},
         0,
         "ok",
         "+OK bye"},
        {"AUTH refused: nothing follows, check",
         pipelining,
         {{"AUTH", "-ERR [AUTH] bad password\r\n"}},
         "",
         true,
         {"CAPA\r\n", PlainLogin()},
         B_MAIL_WRONG_PASSWORD,
         "login refused: server said: -ERR [AUTH] bad password",
         "-ERR [AUTH] bad password"},
        {"AUTH refused: nothing follows",
         pipelining,
         {{"AUTH", "-ERR [AUTH] bad password\r\n"}},
         "",
         false,
         {"CAPA\r\n", PlainLogin()},
         B_MAIL_WRONG_PASSWORD,
         "login refused: server said: -ERR [AUTH] bad password",
         "-ERR [AUTH] bad password"},
        {"AUTH refused for the server's own reason",
         pipelining,
         {{"AUTH", "-ERR [IN-USE] locked\r\n"}},
         "",
         false,
         {"CAPA\r\n", PlainLogin()},
         B_MAIL_ACCESS_ERROR,
         "login not possible now: server said: -ERR [IN-USE] locked",
         "-ERR [IN-USE] locked"},
        {"a challenge after AUTH PLAIN",
         pipelining,
         {{"AUTH", "+ \r\n"}},
         "",
         false,
         {"CAPA\r\n", PlainLogin()},
         B_MAIL_ACCESS_ERROR,
         "AUTH PLAIN: the server asked for more than the initial response",
         "+"}, // the challenge, empty
        {"USER and PASS together, then LIST and UIDL",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
         {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}, {"LIST", empty}, {"UIDL", empty}},
         "user",
         false,
         {"CAPA\r\n", std::string("USER alice\r\nPASS ") + kPassword + "\r\n", "LIST\r\nUIDL\r\n", "QUIT\r\n"},
         0,
         "ok",
         "+OK"},
        {"USER refused: PASS's answer read and dropped",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
         {{"USER", "-ERR no such user\r\n"}},
         "user",
         false,
         {"CAPA\r\n", std::string("USER alice\r\nPASS ") + kPassword + "\r\n"},
         B_MAIL_UNKNOWN_USER,
         "user refused: server said: -ERR no such user",
         "-ERR unknown"},
        {"PASS refused",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
         {{"USER", "+OK\r\n"}, {"PASS", "-ERR bad password\r\n"}},
         "user",
         false,
         {"CAPA\r\n", std::string("USER alice\r\nPASS ") + kPassword + "\r\n"},
         B_MAIL_WRONG_PASSWORD,
         "login refused: server said: -ERR bad password",
         "-ERR bad password"},
        {"APOP alone",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
         {{"APOP", "+OK in\r\n"}, {"LIST", empty}, {"UIDL", empty}},
         "apop",
         false,
         {"CAPA\r\n", "APOP alice " + Md5Hex(stamp + kPassword) + "\r\n", "LIST\r\nUIDL\r\n", "QUIT\r\n"},
         0,
         "ok",
         "+OK"},
        {"SCRAM: never anything behind it",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\nSASL SCRAM-SHA-256\r\n.\r\n",
         {{"AUTH", "+ bm90IHNjcmFt\r\n"}, {"*", "-ERR cancelled\r\n"}},
         "",
         false,
         {"CAPA\r\n", "AUTH SCRAM-SHA-256 <SCRAM>\r\n", "*\r\n"},
         B_MAIL_ACCESS_ERROR,
         "AUTH SCRAM-SHA-256: the server's answer does not check out",
         "-ERR cancelled",
         true},
        {"OAUTHBEARER: its error report comes as a challenge",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\nSASL OAUTHBEARER PLAIN\r\n.\r\n",
         {{"AUTH", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"}, {"AQ==", "-ERR [AUTH] bad token\r\n"}},
         "oauthbearer",
         false,
         {"CAPA\r\n", "AUTH OAUTHBEARER <TOKEN>\r\n", "AQ==\r\n"},
         B_MAIL_WRONG_PASSWORD,
         "login refused: server said: -ERR [AUTH] bad token",
         "-ERR [AUTH] bad token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> answers = c.answers;
        answers["CAPA"] = c.capa;
        ScriptedPop3Server peer("+OK hi " + stamp + "\r\n", answers);
        ASSERT_NE(peer.port(), 0);
        FetchOptions options = Options();
        options.allow_plaintext = true;
        options.auth = c.auth;
        Recorder seen;
        options.transcript = &seen;
        MailFetcher fetcher(options);
        const PopLogin login {kUser, SecretString(kPassword), At("pop3://", peer.port())};
        FetchReport report = c.check ? fetcher.Check(login, &seen) : fetcher.Fetch(login);
        EXPECT_EQ(report.status, c.status) << report.detail;
        if (c.prefix) {
            EXPECT_EQ(report.detail.substr(0, c.detail.size()), c.detail) << report.detail;
        } else {
            EXPECT_EQ(report.detail, c.detail);
        }
        EXPECT_EQ(report.delivered, 0);
        ASSERT_TRUE(WaitUntil([&] { return peer.finished() == 1; })) << "the session did not end";
        std::vector<std::string> writes = peer.reads();
        for (std::string& w : writes) {
            w = std::regex_replace(w, std::regex("^AUTH SCRAM-SHA-256 [A-Za-z0-9+/=]+"), "AUTH SCRAM-SHA-256 <SCRAM>");
            w = std::regex_replace(w, std::regex("^AUTH OAUTHBEARER [A-Za-z0-9+/=]+"), "AUTH OAUTHBEARER <TOKEN>");
        }
        EXPECT_EQ(writes, c.writes);
        ASSERT_FALSE(seen.received.empty());
        EXPECT_EQ(seen.received.back(), c.last_received);
    }
}

// A server that refuses USER and then answers nothing more: the PASS sent
// behind it is given up on after a moment, not after io_timeout, and the
// report is the refusal.
TEST_F(PipelinedLoginTest, RefusedUserDoesNotWaitForAnAnswerThatNeverComes)
{
    ScriptedPop3Server peer("+OK hi\r\n", {{"CAPA", "+OK\r\nUSER\r\nRESP-CODES\r\nPIPELINING\r\n.\r\n"},
                                           {"USER", "-ERR no such user\r\n"},
                                           {"PASS", ""}});
    ASSERT_NE(peer.port(), 0);
    FetchOptions options = Options();
    options.allow_plaintext = true;
    options.io_timeout_s = 120;
    const auto start = std::chrono::steady_clock::now();
    FetchReport report = MailFetcher(options).Fetch({kUser, SecretString(kPassword), At("pop3://", peer.port())});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(report.status, B_MAIL_UNKNOWN_USER) << report.detail;
    EXPECT_EQ(report.detail, "user refused: server said: -ERR no such user");
    EXPECT_LT(took, std::chrono::seconds(60)) << "a guard against waiting for io_timeout, not a measurement";
    ASSERT_TRUE(WaitUntil([&] { return peer.finished() == 1; }));
    EXPECT_EQ(peer.reads(),
              (std::vector<std::string> {"CAPA\r\n", std::string("USER alice\r\nPASS ") + kPassword + "\r\n"}));
}

// Servers that pass the connection to a new process once the login
// succeeds lose whatever was sent behind the command that completed it:
// nothing goes behind that command, and the mail is fetched completely,
// with LIST and UIDL (and the RETRs, DELEs) pipelined after it.
TEST_F(PipelinedLoginTest, ServerThatHandsOffAfterTheLoginGetsNothingBehindIt)
{
    const std::string stamp = "<1896.697170952@vx.test>";
    const std::string capa = "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\nSASL PLAIN\r\n.\r\n";
    const std::string message1 = "Subject: one\r\n\r\nfirst\r\n";
    const std::string message2 = "Subject: two\r\n\r\nsecond\r\n";
    const std::string fetch = "RETR 1\r\nRETR 2\r\n";
    const std::string remove = "DELE 1\r\nDELE 2\r\nQUIT\r\n";
    struct Case {
        const char* what;
        std::string auth;
        bool check;
        std::vector<std::string> writes; // as the server reads them
    } cases[] = {
        {"USER and PASS",
         "user",
         false,
         {"CAPA\r\n", std::string("USER alice\r\nPASS ") + kPassword + "\r\n", "LIST\r\nUIDL\r\n", fetch, remove}},
        {"AUTH PLAIN", "", false, {"CAPA\r\n", PlainLogin(), "LIST\r\nUIDL\r\n", fetch, remove}},
        {"APOP",
         "apop",
         false,
         {"CAPA\r\n", "APOP alice " + Md5Hex(stamp + kPassword) + "\r\n", "LIST\r\nUIDL\r\n", fetch, remove}},
        {"AUTH PLAIN, check", "", true, {"CAPA\r\n", PlainLogin(), "STAT\r\n", "QUIT\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir local("vx-handoff-");
        ScriptedPop3Server peer("+OK hi " + stamp + "\r\n", {{"CAPA", capa},
                                                             {"USER", "+OK\r\n"},
                                                             {"PASS", "+OK in\r\n"},
                                                             {"APOP", "+OK in\r\n"},
                                                             {"AUTH", "+OK in\r\n"},
                                                             {"STAT", "+OK 2 80\r\n"},
                                                             {"LIST", "+OK\r\n1 40\r\n2 40\r\n.\r\n"},
                                                             {"UIDL", "+OK\r\n1 u-one\r\n2 u-two\r\n.\r\n"},
                                                             {"RETR 1", "+OK\r\n" + message1 + ".\r\n"},
                                                             {"RETR 2", "+OK\r\n" + message2 + ".\r\n"},
                                                             {"DELE", "+OK\r\n"},
                                                             {"QUIT", "+OK bye\r\n"}});
        peer.HandOffAfterLogin();
        ASSERT_NE(peer.port(), 0);
        FetchOptions options = Options();
        options.maildir = local.File("Maildir");
        options.state_dir = local.File("state");
        options.allow_plaintext = true;
        options.io_timeout_s = 5;
        options.auth = c.auth;
        Recorder seen;
        MailFetcher fetcher(options);
        const PopLogin login {kUser, SecretString(kPassword), At("pop3://", peer.port())};
        FetchReport report = c.check ? fetcher.Check(login, &seen) : fetcher.Fetch(login);
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, c.check ? 0 : 2);
        ASSERT_TRUE(WaitUntil([&] { return peer.finished() == 1; })) << "the session did not end";
        EXPECT_EQ(peer.reads(), c.writes);
        if (!c.check) {
            EXPECT_EQ(TempDir::Names(local.File("Maildir/new")).size(), 2u);
        }
    }
}
