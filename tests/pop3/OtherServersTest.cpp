// POP3 servers that are not Dovecot: what RFC 1939, 2449 and 5034 let a
// server do, played by a scripted peer on 127.0.0.1. Each check is
// judged by what the user is left with: every message in the Maildir
// exactly once, the status and its detail, the notes, and what the server
// was sent.
#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/fetch/MailFetcher.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Answers = std::map<std::string, std::string>;

const char kUser[] = "alice";
const char kPassword[] = "alice-secret";

const std::string kOne = "Subject: one\n\nfirst\n", kTwo = "Subject: two\n\nsecond\n",
                  kThree = "Subject: three\n\nthird\n";

// Three messages with UIDLs on a server whose answer to CAPA is `capa`;
// TOP works whatever CAPA says.
Answers ThreeMessages(const std::string& capa)
{
    return {
        {"CAPA", capa},
        {"USER", "+OK\r\n"},
        {"PASS", "+OK\r\n"},
        {"LIST", "+OK\r\n1 40\r\n2 40\r\n3 40\r\n.\r\n"},
        {"UIDL", "+OK\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n"},
        {"TOP 1 0", "+OK\r\nSubject: one\r\n\r\n.\r\n"},
        {"TOP 2 0", "+OK\r\nSubject: two\r\n\r\n.\r\n"},
        {"TOP 3 0", "+OK\r\nSubject: three\r\n\r\n.\r\n"},
        {"RETR 1", "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n"},
        {"RETR 2", "+OK\r\nSubject: two\r\n\r\nsecond\r\n.\r\n"},
        {"RETR 3", "+OK\r\nSubject: three\r\n\r\nthird\r\n.\r\n"},
        {"DELE", "+OK\r\n"},
        {"QUIT", "+OK bye\r\n"},
    };
}

// Every line of `answer` with a bare LF where it had CRLF.
std::string BareLf(std::string answer)
{
    for (size_t at; (at = answer.find("\r\n")) != std::string::npos;)
        answer.erase(at, 1);
    return answer;
}

// One account's Maildir and state, a check against a scripted peer (plain
// POP3 on loopback), and what the peer was sent.
class Account {
public:
    explicit Account(bool keep_on_server = false)
    {
        options_.maildir = dir_.File("Maildir");
        options_.state_dir = dir_.File("state");
        options_.allow_plaintext = true;
        options_.io_timeout_s = 3;
        options_.check_timeout_s = 30;
        options_.keep_on_server = keep_on_server;
    }
    FetchReport Check(const ScriptedPop3Server& peer) const
    {
        return MailFetcher(options_).Fetch(
            {kUser, SecretString(kPassword), "pop3://127.0.0.1:" + std::to_string(peer.port())});
    }
    // The text of every message in new/, sorted.
    std::vector<std::string> Delivered() const
    {
        std::vector<std::string> out;
        for (const std::string& name : TempDir::Names(dir_.File("Maildir/new")))
            out.push_back(TempDir::Read(dir_.File("Maildir/new/" + name)));
        std::sort(out.begin(), out.end());
        return out;
    }
    bool TmpIsEmpty() const { return TempDir::Names(dir_.File("Maildir/tmp")).empty(); }

private:
    TempDir dir_ {"vx-pop3-other-"};
    FetchOptions options_;
};

// Everything the peer read, in one piece.
std::string Received(const ScriptedPop3Server& peer)
{
    std::string all;
    for (const std::string& chunk : peer.reads())
        all += chunk;
    return all;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

std::vector<std::string> Sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Servers that answer otherwise than Dovecot, within what the RFCs allow
// (bare LF line ends: as servers in the field do): every message arrives
// once, as it was, and leaves the server; kept on it, none comes again.
TEST(OtherServers, WhatTheRfcsAllowIsFetchedLikeAnyMail)
{
    // 70 characters (the most a UIDL has), 0x21 to 0x7E between them.
    const std::string uidl_a = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdef";
    const std::string uidl_b = "ghijklmnopqrstuvwxyz{|}~" + std::string(46, '.');
    const std::string uidl_c = std::string(69, '~') + "!";
    ASSERT_EQ(uidl_a.size(), 70u);
    ASSERT_EQ(uidl_b.size(), 70u);
    const Answers lf = ThreeMessages("");
    struct Case {
        const char* what;
        std::string capa;
        Answers changes;
        const char* sent; // a command the check must have sent, beyond RETR (and DELE)
        bool keep = false;
    } cases[] = {
        {"no CAPA (-ERR): USER and UIDL are still tried", "-ERR unknown command\r\n", {}, "USER alice\r\n"},
        {"CAPA naming none of USER, UIDL, TOP and PIPELINING",
         "+OK\r\nRESP-CODES\r\nIMPLEMENTATION scripted\r\n.\r\n",
         {},
         "UIDL\r\n"},
        {"scan listings with more than two fields",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
         {{"LIST", "+OK\r\n1 40 extra words\r\n2 40 x\r\n3 40 From: bob 12:00 \r\n.\r\n"}},
         "LIST\r\n"},
        {"UIDLs of 70 characters of every printable kind, kept on the server",
         "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n",
         {{"UIDL", "+OK\r\n1 " + uidl_a + "\r\n2 " + uidl_b + "\r\n3 " + uidl_c + "\r\n.\r\n"}},
         "UIDL\r\n",
         true},
        {"bare LF line ends in every answer",
         BareLf("+OK\r\nUSER\r\nUIDL\r\n.\r\n"),
         {{"USER", "+OK\n"},
          {"PASS", "+OK\n"},
          {"LIST", BareLf(lf.at("LIST"))},
          {"UIDL", BareLf(lf.at("UIDL"))},
          {"RETR 1", BareLf(lf.at("RETR 1"))},
          {"RETR 2", BareLf(lf.at("RETR 2"))},
          {"RETR 3", "+OK\r\nSubject: three\r\n\r\nthird\n.\n"},
          {"DELE", "+OK\n"},
          {"QUIT", "+OK\n"}},
         "QUIT\r\n"},
        {"sizes that differ from LIST's",
         "+OK\r\nUSER\r\nUIDL\r\n.\r\n",
         {{"LIST", "+OK\r\n1 5000\r\n2 10\r\n3 0\r\n.\r\n"}},
         "LIST\r\n"},
        {"SASL mechanisms in lower case",
         "+OK\r\nsasl plain\r\nuser\r\nuidl\r\n.\r\n",
         {{"AUTH", "+OK\r\n"}, {"PASS", "-ERR not this way\r\n"}},
         "AUTH PLAIN "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answers answers = ThreeMessages(c.capa);
        for (const auto& [command, answer] : c.changes)
            answers[command] = answer;
        ScriptedPop3Server peer("+OK hi\r\n", answers);
        Account account(c.keep);
        FetchReport report = account.Check(peer);
        EXPECT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.detail, "ok");
        EXPECT_TRUE(report.notes.empty()) << Joined(report.notes);
        EXPECT_EQ(report.delivered, 3);
        EXPECT_TRUE(account.Delivered() == Sorted({kOne, kTwo, kThree}));
        EXPECT_TRUE(account.TmpIsEmpty());
        const std::string sent = Received(peer);
        EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
        for (const std::string n : {"1", "2", "3"}) {
            EXPECT_NE(sent.find("RETR " + n + "\r\n"), std::string::npos) << n << " not fetched:\n" << sent;
            EXPECT_EQ(sent.find("DELE " + n + "\r\n") != std::string::npos, !c.keep) << n << ":\n" << sent;
        }
        if (c.keep) {
            FetchReport again = account.Check(peer);
            EXPECT_EQ(again.status, 0) << again.detail;
            EXPECT_EQ(again.delivered, 0);
            EXPECT_EQ(Received(peer).find("RETR", sent.size()), std::string::npos) << Received(peer);
        }
    }
}

// Deletions take effect only once QUIT is answered +OK (RFC 1939 6): a
// server that never answers it, or refuses it, has kept every message. The
// check ends within its bounds with the mail it delivered counted and
// says why; the next one deletes that mail without fetching it again:
// by its UIDL, or without UIDL by its header block (TOP, asked also where
// CAPA does not name it: a server may have it all the same).
TEST(OtherServers, DeletionsTheServerNeverCommittedAreMadeByTheNextCheck)
{
    enum class Quit { kNeverAnswered, kHangsUp, kRefused };
    struct Case {
        const char* what;
        std::string capa;
        bool uidl;
        Quit quit;
        const char* detail;
    } cases[] = {
        {"UIDL, QUIT never answered", "+OK\r\nUSER\r\nUIDL\r\n.\r\n", true, Quit::kNeverAnswered,
         "QUIT (deletions unconfirmed: sent again at the next check): timed out: no answer for io_timeout (3 s)"},
        {"UIDL, QUIT refused", "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n", true, Quit::kRefused,
         "QUIT (deletions not committed): server said: -ERR some deleted messages not removed"},
        {"no UIDL, CAPA without TOP, the connection closed instead of an answer", "+OK\r\nUSER\r\n.\r\n", false,
         Quit::kHangsUp, "QUIT (deletions unconfirmed: sent again at the next check): connection closed by server"},
        {"no UIDL, no CAPA, QUIT never answered", "-ERR unknown command\r\n", false, Quit::kNeverAnswered,
         "QUIT (deletions unconfirmed: sent again at the next check): timed out: no answer for io_timeout (3 s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answers answers = ThreeMessages(c.capa);
        if (!c.uidl)
            answers["UIDL"] = "-ERR no such command\r\n";
        answers["QUIT"] = c.quit == Quit::kRefused ? "-ERR some deleted messages not removed\r\n" : "";
        ScriptedPop3Server peer("+OK hi\r\n", answers);
        std::atomic<bool> released {false};
        if (c.quit == Quit::kNeverAnswered) {
            // Neither an answer nor a close until the check is over (30 s at most).
            peer.SetResponder("QUIT", [&released](const std::string&) {
                WaitUntil([&] { return released.load(); });
                return std::string();
            });
        }
        Account account;
        FetchReport first = account.Check(peer);
        released = true;
        EXPECT_EQ(first.status, B_MAIL_ACCESS_ERROR) << first.detail;
        EXPECT_EQ(first.detail, c.detail);
        EXPECT_EQ(first.delivered, 3);
        EXPECT_TRUE(account.Delivered() == Sorted({kOne, kTwo, kThree}));

        peer.SetResponder("QUIT", [](const std::string&) { return std::string("+OK bye\r\n"); });
        const size_t before = Received(peer).size();
        FetchReport second = account.Check(peer);
        EXPECT_EQ(second.status, 0) << second.detail;
        EXPECT_EQ(second.delivered, 0);
        EXPECT_TRUE(account.Delivered() == Sorted({kOne, kTwo, kThree}));
        const std::string sent = Received(peer).substr(before);
        for (const char* line : {"DELE 1\r\n", "DELE 2\r\n", "DELE 3\r\n", "QUIT\r\n"})
            EXPECT_NE(sent.find(line), std::string::npos) << line << " missing in:\n" << sent;
        EXPECT_EQ(sent.find("RETR"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("TOP") != std::string::npos, !c.uidl) << sent;
    }
}

// A DELE the server refuses (the message locked, a temporary failure) leaves
// that message on the server and no other: the check goes on, the other
// deletions are committed with QUIT, and the user is told which message
// stayed. The refused one stays in the record (by its UIDL, or by its
// header block without UIDL), so the next check deletes it and never
// delivers it again.
TEST(OtherServers, RefusedDeleLeavesThatMessageAndNoOtherAndItNeverComesTwice)
{
    struct Case {
        const char* what;
        std::string capa;
        bool uidl;
    } cases[] = {
        {"UIDL, PIPELINING", "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n", true},
        {"UIDL, one command at a time", "+OK\r\nUSER\r\nUIDL\r\n.\r\n", true},
        {"no UIDL, TOP", "+OK\r\nUSER\r\nTOP\r\n.\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answers answers = ThreeMessages(c.capa);
        if (!c.uidl)
            answers["UIDL"] = "-ERR no such command\r\n";
        answers["DELE 2"] = "-ERR [SYS/TEMP] message locked\r\n";
        ScriptedPop3Server peer("+OK hi\r\n", answers);
        Account account;
        FetchReport first = account.Check(peer);
        EXPECT_EQ(first.status, B_MAIL_ACCESS_ERROR) << first.detail;
        EXPECT_EQ(first.detail, "1 message left on the server (see the lines above)");
        EXPECT_EQ(first.delivered, 3);
        EXPECT_TRUE(account.Delivered() == Sorted({kOne, kTwo, kThree}));
        EXPECT_EQ(first.notes, std::vector<std::string> {"message 2 (UIDL " + std::string(c.uidl ? "uid-2" : "none") +
                                                         ", 40 bytes) left on the server: delivered, but the server "
                                                         "refused DELE: -ERR [SYS/TEMP] message locked"});
        const std::string sent = Received(peer);
        for (const char* line : {"DELE 1\r\n", "DELE 2\r\n", "DELE 3\r\n", "QUIT\r\n"})
            EXPECT_NE(sent.find(line), std::string::npos) << line << " missing in:\n" << sent;

        // Messages 1 and 3 are gone; message 2 is now the only one.
        peer.SetAnswer("LIST", "+OK\r\n1 40\r\n.\r\n");
        if (c.uidl)
            peer.SetAnswer("UIDL", "+OK\r\n1 uid-2\r\n.\r\n");
        peer.SetAnswer("TOP 1 0", answers.at("TOP 2 0"));
        const size_t before = sent.size();
        FetchReport second = account.Check(peer);
        EXPECT_EQ(second.status, 0) << second.detail;
        EXPECT_EQ(second.delivered, 0);
        EXPECT_TRUE(account.Delivered() == Sorted({kOne, kTwo, kThree}));
        const std::string again = Received(peer).substr(before);
        EXPECT_NE(again.find("DELE 1\r\n"), std::string::npos) << again;
        EXPECT_EQ(again.find("RETR"), std::string::npos) << again;
    }
}

// Kept on the server, messages that share a UIDL are told apart by their
// header blocks (TOP), also where CAPA does not name TOP: each arrives
// once, and none again.
TEST(OtherServers, SharedUidlsAreToldApartByTopWhereCapaDoesNotNameIt)
{
    Answers answers = ThreeMessages("+OK\r\nUSER\r\nUIDL\r\n.\r\n");
    answers["UIDL"] = "+OK\r\n1 uid-1\r\n2 same\r\n3 same\r\n.\r\n";
    ScriptedPop3Server peer("+OK hi\r\n", answers);
    Account account(true);
    FetchReport first = account.Check(peer);
    EXPECT_EQ(first.status, 0) << first.detail;
    EXPECT_TRUE(first.notes.empty()) << Joined(first.notes);
    EXPECT_EQ(first.delivered, 3);
    EXPECT_TRUE(account.Delivered() == Sorted({kOne, kTwo, kThree}));
    const std::string sent = Received(peer);
    for (const char* line : {"TOP 2 0\r\n", "TOP 3 0\r\n", "RETR 1\r\n", "RETR 2\r\n", "RETR 3\r\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << " missing in:\n" << sent;
    EXPECT_EQ(sent.find("DELE"), std::string::npos) << sent;

    FetchReport second = account.Check(peer);
    EXPECT_EQ(second.status, 0) << second.detail;
    EXPECT_EQ(second.delivered, 0);
    EXPECT_EQ(Received(peer).find("RETR", sent.size()), std::string::npos) << Received(peer);
}

} // namespace
