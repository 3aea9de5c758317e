// Whole IMAP sessions of MailFetcher against the test Dovecot's imap on
// 127.0.0.1, implicit TLS and STARTTLS: fetch and delete, keep_on_server,
// a changed UIDVALIDITY, a wrong password, a missing folder, a server
// without UIDPLUS, LOGINDISABLED, and connections cut at random bytes; and
// the bound on the notes of messages left on the server, beside POP3's.
#include <kit/mailwire/MailDefs.h>
#include <mailservice/fetch/MailFetcher.h>
#include <tests/support/Crlf.h>
#include <tests/support/DovecotFetchOptions.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FaultProxy.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char kUser[] = "alice";
const char kPassword[] = "alice-secret";

// A mixed mailbox in LF form: dot lines, 8-bit bodies, a bare CR, an empty
// body, and one large message.
std::vector<std::string> MixedMailbox(size_t large_bytes)
{
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) {
        std::string m = "From: sender@vx.test\nMessage-Id: <" + std::to_string(i) +
                        "@vx.test>\nSubject: " + std::to_string(i) + "\n\n";
        m += i % 3 == 0 ? ".\n..two dots\n.starts with a dot\n" : "";
        m += i % 3 == 1 ? "caf\xc3\xa9 \xff\xfe 8-bit\n" : "";
        m += i % 5 == 2 ? "bare\rcr\n" : "";
        m += std::string(static_cast<size_t>(i) * 37, 'x') + "\n";
        out.push_back(m);
    }
    out.push_back("Message-Id: <empty@vx.test>\n\n");
    std::string large = "Message-Id: <large@vx.test>\nSubject: large\n\n";
    for (size_t line = 0; large.size() < large_bytes; ++line)
        large += "line " + std::to_string(line) + " " + std::string(60, 'l') + "\n";
    out.push_back(large);
    return out;
}

class ImapFetchTest : public ::testing::Test {
protected:
    static DovecotServer::Options ImapServer()
    {
        DovecotServer::Options o;
        o.imap = true;
        return o;
    }
    FetchOptions Options(const DovecotServer& server, const std::string& maildir = "Maildir") const
    {
        return DovecotFetchOptions(server, local_, maildir);
    }
    static PopLogin Login(const std::string& host, const std::string& password = kPassword)
    {
        return {kUser, SecretString(password), host};
    }
    std::vector<std::string> Delivered(const std::string& maildir = "Maildir") const
    {
        std::vector<std::string> out;
        for (const std::string& name : TempDir::Names(local_.File(maildir + "/new")))
            out.push_back(TempDir::Read(local_.File(maildir + "/new/" + name)));
        std::sort(out.begin(), out.end());
        return out;
    }
    static void Fill(DovecotServer& server, const std::vector<std::string>& messages)
    {
        for (const std::string& m : messages)
            ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(m)).empty());
    }
    TempDir local_ {"vx-imap-fetch-"};
};

std::string Imaps(const DovecotServer& server)
{
    return "imaps://localhost:" + std::to_string(server.imaps_port());
}

} // namespace

// The same mailbox fetched over IMAP and over POP3 gives the same files,
// and the IMAP fetch leaves nothing on the server.
TEST_F(ImapFetchTest, FetchAndDeleteMatchesWhatPop3Delivers)
{
    DovecotServer server(ImapServer());
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> messages = MixedMailbox(20 * 1024 * 1024);
    std::sort(messages.begin(), messages.end());
    ASSERT_NO_FATAL_FAILURE(Fill(server, messages));

    FetchReport report = MailFetcher(Options(server)).Fetch(Login(Imaps(server)));
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, static_cast<int32_t>(messages.size()));
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    const std::vector<std::string> over_imap = Delivered();
    EXPECT_TRUE(over_imap == messages) << over_imap.size() << " delivered";

    FetchReport again = MailFetcher(Options(server)).Fetch(Login(Imaps(server)));
    EXPECT_EQ(again.status, 0) << again.detail;
    EXPECT_EQ(again.delivered, 0);

    ASSERT_NO_FATAL_FAILURE(Fill(server, messages));
    FetchReport pop3 =
        MailFetcher(Options(server, "Maildir-pop3")).Fetch(Login("localhost:" + std::to_string(server.pop3s_port())));
    ASSERT_EQ(pop3.status, 0) << pop3.detail;
    EXPECT_TRUE(Delivered("Maildir-pop3") == over_imap);
}

// Messages left on the server get one note each, up to kMaxNotes, then one
// line counts the rest: the same bound and the same count over POP3 and
// IMAP, from one table, at the bound and past it.
TEST_F(ImapFetchTest, NotesOfMessagesLeftOnTheServerAreCappedAlikeForBothProtocols)
{
    DovecotServer server(ImapServer());
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string big(2000, 'b');
    struct Case {
        size_t left;         // messages on the server, each over max_message_size
        const char* dropped; // the last note, or nullptr when none is dropped
    };
    const Case cases[] = {
        {FetchReport::kMaxNotes, nullptr},
        {FetchReport::kMaxNotes + 3, "... and 3 more such messages"},
    };
    const std::string hosts[] = {"pop3s://localhost:" + std::to_string(server.pop3s_port()), Imaps(server)};
    size_t filled = 0;
    for (const Case& c : cases) {
        for (; filled < c.left; ++filled)
            ASSERT_NO_FATAL_FAILURE(
                Fill(server, {"Message-Id: <big" + std::to_string(filled) + "@vx.test>\n\n" + big + "\n"}));
        for (const std::string& host : hosts) {
            SCOPED_TRACE(host + ", " + std::to_string(c.left) + " left");
            FetchOptions options = Options(server, "Maildir-" + std::to_string(c.left) + host.substr(0, 4));
            options.max_message_size = 1000;
            FetchReport report = MailFetcher(options).Fetch(Login(host));
            EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
            EXPECT_EQ(report.detail, std::to_string(c.left) + " messages left on the server (see the lines above)");
            EXPECT_EQ(report.delivered, 0);
            ASSERT_EQ(report.notes.size(), FetchReport::kMaxNotes + (c.dropped ? 1 : 0));
            for (size_t i = 0; i < FetchReport::kMaxNotes; ++i)
                EXPECT_NE(report.notes[i].find("left on the server: larger than max_message_size (1000 bytes)"),
                          std::string::npos)
                    << report.notes[i];
            if (c.dropped) {
                EXPECT_EQ(report.notes.back(), c.dropped);
            }
        }
    }
    EXPECT_EQ(server.CountMessages(kUser), cases[1].left);
}

// keep_on_server over STARTTLS: each message once across checks, and
// nothing changes on the server (not even \Seen).
TEST_F(ImapFetchTest, KeepOnServerDeliversEachOnceAndChangesNothing)
{
    DovecotServer server(ImapServer());
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> messages = MixedMailbox(100 * 1024);
    ASSERT_NO_FATAL_FAILURE(Fill(server, messages));
    FetchOptions options = Options(server);
    options.keep_on_server = true;
    const std::string host = "imap://localhost:" + std::to_string(server.imap_port());

    FetchReport first = MailFetcher(options).Fetch(Login(host));
    ASSERT_EQ(first.status, 0) << first.detail;
    EXPECT_EQ(first.delivered, static_cast<int32_t>(messages.size()));
    FetchReport second = MailFetcher(options).Fetch(Login(host));
    ASSERT_EQ(second.status, 0) << second.detail;
    EXPECT_EQ(second.delivered, 0);
    EXPECT_EQ(server.CountMessages(kUser), messages.size());
    for (const char* sub : {"/cur", "/new"})
        for (const std::string& name : TempDir::Names(server.maildir(kUser) + sub)) {
            size_t info = name.find(":2,");
            EXPECT_TRUE(info == std::string::npos || name.find('S', info) == std::string::npos) << name;
        }
    std::sort(messages.begin(), messages.end());
    EXPECT_TRUE(Delivered() == messages);

    // A folder whose UIDVALIDITY changed is a new folder: all of it again.
    std::filesystem::remove(server.maildir(kUser) + "/dovecot-uidlist");
    std::filesystem::remove(server.maildir(kUser) + "/dovecot.index");
    std::filesystem::remove(server.maildir(kUser) + "/dovecot.index.log");
    std::filesystem::remove(server.maildir(kUser) + "/dovecot.index.cache");
    FetchReport renewed = MailFetcher(options).Fetch(Login(host));
    ASSERT_EQ(renewed.status, 0) << renewed.detail;
    EXPECT_EQ(renewed.delivered, static_cast<int32_t>(messages.size()));
    ASSERT_FALSE(renewed.notes.empty());
    EXPECT_NE(renewed.notes[0].find("UIDVALIDITY"), std::string::npos) << renewed.notes[0];
}

TEST_F(ImapFetchTest, RefusalsAreReportedWithTheServersWords)
{
    DovecotServer server(ImapServer());
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_FALSE(server.AddMessage(kUser, "Subject: x\r\n\r\nx\r\n").empty());

    FetchReport wrong = MailFetcher(Options(server)).Fetch(Login(Imaps(server), "not-the-password"));
    EXPECT_EQ(wrong.status, B_MAIL_WRONG_PASSWORD) << wrong.detail;
    EXPECT_NE(wrong.detail.find("AUTHENTICATIONFAILED"), std::string::npos) << wrong.detail;
    EXPECT_EQ(wrong.detail.find("not-the-password"), std::string::npos) << wrong.detail;

    FetchOptions options = Options(server);
    options.folder = "No such folder";
    FetchReport missing = MailFetcher(options).Fetch(Login(Imaps(server)));
    EXPECT_EQ(missing.status, B_MAIL_ACCESS_ERROR) << missing.detail;
    EXPECT_NE(missing.detail.find("folder No such folder: server said: NO"), std::string::npos) << missing.detail;
    EXPECT_EQ(server.CountMessages(kUser), 1u);
    EXPECT_TRUE(Delivered().empty());
}

// A server without UIDPLUS (Dovecot told to hide it): EXPUNGE when no other
// message carries \Deleted; otherwise the flags stay and a note says why.
TEST_F(ImapFetchTest, WithoutUidplusSomeoneElsesDeletionIsNeverCommitted)
{
    DovecotServer::Options o = ImapServer();
    o.extra_config = "protocol imap {\n  imap_capability = IMAP4rev1 SASL-IR LITERAL+ AUTH=PLAIN\n}\n";
    DovecotServer server(o);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::vector<std::string> messages = MixedMailbox(10 * 1024);
    ASSERT_NO_FATAL_FAILURE(Fill(server, messages));

    FetchReport clean = MailFetcher(Options(server)).Fetch(Login(Imaps(server)));
    ASSERT_EQ(clean.status, 0) << clean.detail;
    EXPECT_EQ(clean.delivered, static_cast<int32_t>(messages.size()));
    EXPECT_EQ(server.CountMessages(kUser), 0u) << "EXPUNGE";

    // Someone else's message flagged \Deleted (Maildir's T).
    ASSERT_NO_FATAL_FAILURE(Fill(server, {"Message-Id: <a@vx.test>\n\na\n", "Message-Id: <b@vx.test>\n\nb\n"}));
    std::vector<std::string> fresh = TempDir::Names(server.maildir(kUser) + "/new");
    ASSERT_EQ(fresh.size(), 2u);
    std::filesystem::rename(server.maildir(kUser) + "/new/" + fresh[0],
                            server.maildir(kUser) + "/cur/" + fresh[0] + ":2,T");
    FetchReport kept = MailFetcher(Options(server, "Maildir-2")).Fetch(Login(Imaps(server)));
    ASSERT_EQ(kept.status, 0) << kept.detail;
    EXPECT_EQ(kept.delivered, 2);
    EXPECT_EQ(server.CountMessages(kUser), 2u);
    ASSERT_FALSE(kept.notes.empty());
    EXPECT_NE(kept.notes[0].find("not expunged"), std::string::npos) << kept.notes[0];
    FetchReport again = MailFetcher(Options(server, "Maildir-2")).Fetch(Login(Imaps(server)));
    EXPECT_EQ(again.status, 0) << again.detail;
    EXPECT_EQ(again.delivered, 0);
}

// Where the server forbids LOGIN without TLS and offers no mechanism, no
// password goes out, even where plaintext is allowed.
TEST_F(ImapFetchTest, LoginDisabledIsRespected)
{
    DovecotServer::Options o = ImapServer();
    o.extra_config = "disable_plaintext_auth = yes\n";
    DovecotServer server(o);
    ASSERT_TRUE(server.ok()) << server.error();
    FaultProxy proxy(DovecotServer::plain_address(), server.imap_plain_port());
    FetchOptions options = Options(server);
    options.allow_plaintext = true;
    FetchReport report = MailFetcher(options).Fetch(Login("imap://127.0.0.1:" + std::to_string(proxy.port())));
    EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
    EXPECT_NE(report.detail.find("LOGINDISABLED"), std::string::npos) << report.detail;
    const std::string sent = proxy.transcript().to_server;
    EXPECT_NE(proxy.transcript().to_client.find(" LOGINDISABLED"), std::string::npos) << "the server said it";
    EXPECT_EQ(sent.find("LOGIN"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("AUTHENTICATE"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(kPassword), std::string::npos) << sent;
}

// Connections cut at a random byte, in either direction, while mail keeps
// arriving: in the end every message is in the Maildir once, and the server
// holds none.
TEST_F(ImapFetchTest, CutConnectionsLoseNothingAndDeliverNothingTwice)
{
    DovecotServer server(ImapServer());
    ASSERT_TRUE(server.ok()) << server.error();
    FaultProxy proxy("127.0.0.1", server.imaps_port());
    const std::string host = "imaps://localhost:" + std::to_string(proxy.port());
    std::vector<std::string> all;
    uint32_t seed = 12345;
    size_t fired = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<std::string> batch;
        for (int k = 0; k < 4; ++k)
            batch.push_back("Message-Id: <" + std::to_string(round) + "." + std::to_string(k) + "@vx.test>\n\n" +
                            std::string(static_cast<size_t>(round * 97 + k * 31) % 3000, 'b') + "\n");
        ASSERT_NO_FATAL_FAILURE(Fill(server, batch));
        all.insert(all.end(), batch.begin(), batch.end());
        seed = seed * 1103515245u + 12345u;
        const bool to_client = (seed >> 8) & 1;
        const size_t at = (seed >> 10) % (to_client ? 16000 : 900);
        proxy.Arm({FaultProxy::Action::kClose,
                   to_client ? FaultProxy::Direction::kToClient : FaultProxy::Direction::kToServer, at});
        MailFetcher(Options(server)).Fetch(Login(host));
        fired += proxy.fired();
    }
    proxy.Arm({});
    FetchReport last = MailFetcher(Options(server)).Fetch(Login(host));
    ASSERT_EQ(last.status, 0) << last.detail;
    EXPECT_GT(fired, 30u);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    std::sort(all.begin(), all.end());
    const std::vector<std::string> delivered = Delivered();
    EXPECT_EQ(delivered.size(), all.size());
    EXPECT_TRUE(delivered == all);
}
