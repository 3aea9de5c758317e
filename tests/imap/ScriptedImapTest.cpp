// IMAP sessions against a scripted peer, for what Dovecot will not do: a
// literal larger or smaller than the listing said, one of 2^63 octets, a
// connection cut inside a literal, BYE at login, a flood of untagged
// responses, a command never answered. Each ends the check with a code and
// its reason, never a hang.
#include <tests/imap/ScriptedImapServer.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/fetch/MailFetcher.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> Script(const std::string& fetch_answer)
{
    return {
        {"CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n$TAG OK done\r\n"},
        {"LOGIN", "$TAG OK logged in\r\n"},
        {"SELECT", "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] valid\r\n$TAG OK [READ-WRITE] done\r\n"},
        {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)", "* 1 FETCH (UID 1 RFC822.SIZE 12 FLAGS ())\r\n$TAG OK done\r\n"},
        {"UID FETCH 1 (BODY.PEEK[])", fetch_answer},
        {"UID STORE", "$TAG OK stored\r\n"},
        {"UID EXPUNGE", "* 1 EXPUNGE\r\n$TAG OK expunged\r\n"},
        {"LOGOUT", "* BYE bye\r\n$TAG OK out\r\n"},
    };
}

} // namespace

TEST(ImapScripted, MisbehaviourEndsTheCheckWithItsReason)
{
    std::string noise, bodies;
    for (int i = 0; i < 20000; ++i) {
        noise += "* OK noise\r\n";
        bodies += "* 2 FETCH (UID 2 BODY[] {12}\r\nSubject: b\r\n)\r\n"; // never asked for
    }
    struct Case {
        const char* name;
        std::string fetch_answer;
        int32_t status;
        std::string detail;
        int delivered;
    } cases[] = {
        {"as listed", "* 1 FETCH (UID 1 BODY[] {12}\r\nSubject: a\r\n)\r\n$TAG OK done\r\n", 0, "ok", 1},
        {"larger than listed", "* 1 FETCH (UID 1 BODY[] {20}\r\n", B_MAIL_ACCESS_ERROR,
         "UID FETCH: protocol violation: literal larger than allowed", 0},
        {"2^63 octets", "* 1 FETCH (UID 1 BODY[] {9223372036854775808}\r\n", B_MAIL_ACCESS_ERROR,
         "UID FETCH: protocol violation: literal size too large", 0},
        {"refused", "$TAG NO [SERVERBUG] cannot read it\r\n", B_MAIL_ACCESS_ERROR, "1 message left on the server", 0},
        {"smaller than listed", "* 1 FETCH (UID 1 BODY[] {5}\r\nab\r\nc)\r\n$TAG OK done\r\n", B_MAIL_ACCESS_ERROR,
         "1 message left on the server", 0},
        {"cut inside the literal", "* 1 FETCH (UID 1 BODY[] {12}\r\nSub<close>", B_MAIL_ACCESS_ERROR,
         "UID FETCH: connection closed by server", 0},
        {"BYE instead", "* BYE shutting down\r\n", B_MAIL_ACCESS_ERROR,
         "the server ended the session: server said: BYE shutting down", 0},
        {"untagged flood", noise + "$TAG OK done\r\n", B_MAIL_ACCESS_ERROR, "UID FETCH: too many untagged responses",
         0},
        {"a flood of bodies", bodies + "$TAG OK done\r\n", B_MAIL_ACCESS_ERROR,
         "UID FETCH: too many untagged responses", 0},
        {"never answered", "", B_MAIL_ACCESS_ERROR, "UID FETCH: timed out: no answer for io_timeout (1 s)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", Script(c.fetch_answer));
        TempDir dir("vx-imap-scripted-");
        FetchOptions options;
        options.maildir = dir.File("Maildir");
        options.state_dir = dir.File("state");
        options.allow_plaintext = true;
        options.io_timeout_s = 1;
        options.min_rate = 0;
        FetchReport report = MailFetcher(options).Fetch(
            {"alice", SecretString(std::string("secret")), "imap://127.0.0.1:" + std::to_string(server.port())});
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
        EXPECT_EQ(report.delivered, c.delivered);
        EXPECT_EQ(TempDir::Names(dir.File("Maildir/new")).size(), static_cast<size_t>(c.delivered));
        const bool expunged = server.received().find("UID EXPUNGE 1\r\n") != std::string::npos;
        EXPECT_EQ(expunged, c.delivered == 1) << server.received();
    }
}

// A BYE where the login's answer should be, and a login refused for a
// reason that is not the password's (RFC 5530).
TEST(ImapScripted, LoginAnswersThatAreNotThePasswordsFault)
{
    struct Case {
        std::string login_answer;
        int32_t status;
        std::string detail;
    } cases[] = {
        {"* BYE no more\r\n", B_MAIL_ACCESS_ERROR, "the server ended the session: server said: BYE no more"},
        {"$TAG NO [UNAVAILABLE] try later\r\n", B_MAIL_ACCESS_ERROR,
         "login not possible now: server said: NO [UNAVAILABLE] try later"},
        {"$TAG NO [AUTHENTICATIONFAILED] bad\r\n", B_MAIL_WRONG_PASSWORD,
         "login refused: server said: NO [AUTHENTICATIONFAILED] bad"},
        {"$TAG NO bad\r\n", B_MAIL_WRONG_PASSWORD, "login refused: server said: NO bad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login_answer);
        std::map<std::string, std::string> script = Script("");
        script["LOGIN"] = c.login_answer;
        ScriptedImapServer server("* OK [CAPABILITY IMAP4rev1] ready\r\n", script);
        TempDir dir("vx-imap-scripted-");
        FetchOptions options;
        options.maildir = dir.File("Maildir");
        options.state_dir = dir.File("state");
        options.allow_plaintext = true;
        options.io_timeout_s = 1;
        FetchReport report = MailFetcher(options).Fetch(
            {"alice", SecretString(std::string("secret")), "imap://127.0.0.1:" + std::to_string(server.port())});
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
        EXPECT_NE(server.received().find(" LOGIN \"alice\" \"secret\"\r\n"), std::string::npos);
    }
}

// A stop request while a command waits for its answer ends the check at
// once with "stopped", long before io_timeout.
TEST(ImapScripted, AStopRequestEndsAWaitingCheck)
{
    ScriptedImapServer server("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", Script(""));
    TempDir dir("vx-imap-scripted-");
    StopSignal stop;
    FetchOptions options;
    options.maildir = dir.File("Maildir");
    options.state_dir = dir.File("state");
    options.allow_plaintext = true;
    options.io_timeout_s = 600;
    options.check_timeout_s = 600;
    options.stop = &stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.Raise();
    });
    FetchReport report = MailFetcher(options).Fetch(
        {"alice", SecretString(std::string("secret")), "imap://127.0.0.1:" + std::to_string(server.port())});
    stopper.join();
    EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
    EXPECT_NE(report.detail.find("stopped: the service was asked to stop"), std::string::npos) << report.detail;
    EXPECT_EQ(report.delivered, 0);
}
