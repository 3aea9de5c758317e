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
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The script of a folder with one message, UID 1, listed with 12 octets, which is "Subject: a" and
// its CRLF. The listing and the body fetch are keyed by the whole command, because both share the
// verb "UID FETCH"; the others are found by their verb. A body fetch for another UID gets BAD
// unless a test adds an answer for it. An empty `fetch_answer` leaves the body fetch waiting.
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

// Everything up to the body fetch goes well in each case, so the result depends on that one answer
// alone.
TEST(ImapScripted, MisbehaviourEndsTheCheckWithItsReason)
{
    // Both floods are followed by a tagged OK in their cases. A client without a limit on untagged
    // responses would therefore finish the command instead of reporting the flood.
    std::string noise, bodies;
    for (int i = 0; i < 20000; ++i) {
        noise += "* OK noise\r\n";
        bodies += "* 2 FETCH (UID 2 BODY[] {12}\r\nSubject: b\r\n)\r\n"; // never asked for
    }
    // The two oversized literals announce a size and send no data, so the client has to refuse the
    // number itself; if it waited for the bytes, the detail would tell of a timeout.
    // 9223372036854775808 is one more than a signed 64-bit integer holds. The {5} literal is well
    // formed, "ab", CRLF and "c", and is wrong only beside the 12 octets of the listing, so that
    // message stays on the server while the session goes on.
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
        // Each case has its own server and directories, so neither received() nor the state of an
        // earlier case can affect it.
        ScriptedImapServer server("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", Script(c.fetch_answer));
        TempDir dir("vx-imap-scripted-");
        FetchOptions options;
        options.maildir = dir.File("Maildir");
        options.state_dir = dir.File("state");
        options.allow_plaintext = true;
        // The case that is never answered lasts as long as this timeout, and its expected detail
        // quotes the value as "(1 s)".
        options.io_timeout_s = 1;
        options.min_rate = 0;
        FetchReport report = MailFetcher(options).Fetch(
            {"alice", SecretString(std::string("secret")), "imap://127.0.0.1:" + std::to_string(server.port())});
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
        EXPECT_EQ(report.delivered, c.delivered);
        // The files are counted as well as the report, so a body that was cut off or had the wrong
        // size must not have reached new/.
        EXPECT_EQ(TempDir::Names(dir.File("Maildir/new")).size(), static_cast<size_t>(c.delivered));
        // The CRLF belongs to the search: without it "UID EXPUNGE 1" would also match a range such
        // as 1:2. The command must appear exactly when the message was delivered, since expunging
        // one that was not would lose mail.
        const bool expunged = server.received().find("UID EXPUNGE 1\r\n") != std::string::npos;
        EXPECT_EQ(expunged, c.delivered == 1) << server.received();
    }
}

// A BYE where the login's answer should be, and a login refused for a
// reason that is not the password's (RFC 5530).
TEST(ImapScripted, LoginAnswersThatAreNotThePasswordsFault)
{
    // The response code decides between the two statuses: NO with UNAVAILABLE is an access error,
    // while AUTHENTICATIONFAILED or a bare NO means a wrong password. The BYE case has no tagged
    // answer at all, so the client must take the BYE itself as the end of the command.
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
        // The body answer is left empty because none of these sessions gets past its login.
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
        // Shows that the name and password did reach the server as quoted strings, so the status
        // comes from the scripted answer and not from a refusal before the login.
        EXPECT_NE(server.received().find(" LOGIN \"alice\" \"secret\"\r\n"), std::string::npos);
    }
}

// A stop request while a command waits for its answer ends the check at
// once with "stopped", long before io_timeout.
TEST(ImapScripted, AStopRequestEndsAWaitingCheck)
{
    // Login, SELECT and listing are answered and the body fetch is not, so that is the command
    // left waiting.
    ScriptedImapServer server("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", Script(""));
    TempDir dir("vx-imap-scripted-");
    // Both the fetcher's options and the thread below refer to this signal, so it has to outlive
    // the check and the join.
    StopSignal stop;
    FetchOptions options;
    options.maildir = dir.File("Maildir");
    options.state_dir = dir.File("state");
    options.allow_plaintext = true;
    // Both time limits are far beyond the 300 ms of the stopper, so neither can be what ends the
    // check in time.
    options.io_timeout_s = 600;
    options.check_timeout_s = 600;
    options.stop = &stop;
    // Fetch blocks this thread, so the stop has to come from another. The delay lets the session
    // get as far as the unanswered command.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.Raise();
    });
    FetchReport report = MailFetcher(options).Fetch(
        {"alice", SecretString(std::string("secret")), "imap://127.0.0.1:" + std::to_string(server.port())});
    // Joined before the expectations: destroying a thread that is still joinable would terminate
    // the test program.
    stopper.join();
    EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
    EXPECT_NE(report.detail.find("stopped: the service was asked to stop"), std::string::npos) << report.detail;
    EXPECT_EQ(report.delivered, 0);
}

namespace {

// One message of 12 octets ("Subject: x" and CRLF) as a FETCH response.
std::string Body(int seq, int uid, char x)
{
    // The fixed {12} holds because `x` is a single character: 9 octets for "Subject: ", one for
    // `x` and two for the CRLF. The CRLF before ")" is thus part of the message, and a longer
    // subject would need another size. The caller adds the tagged line.
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {12}\r\nSubject: " + x +
           "\r\n)\r\n";
}

// Counts matches that do not overlap, as each search resumes behind the last match: "aa" is found
// twice in "aaaa". `what` must not be empty, or the search would stay where it is.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

// Servers that are not Dovecot and still keep to RFC 3501 / RFC 9051 (and
// RFC 2180's ways with a folder others use too): responses nobody asked
// for, in any order and case, a message gone before its fetch, no
// UIDVALIDITY, PREAUTH, capabilities that change with the login, BYE after
// a delivery, alerts, an IMAP4rev2-only server, an empty folder. What the
// user is left with: the mail delivered once, nothing deleted that was not
// delivered, the check's status, its detail and notes.
TEST(ImapScripted, ServersThatAreNotDovecot)
{
    const std::string ok = "$TAG OK done\r\n";
    // A folder of two messages, used with `list_two` where one of them vanishes. The IMAP4rev2
    // case takes this SELECT answer with a listing of its own.
    const std::string two = "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] valid\r\n$TAG OK [READ-WRITE] done\r\n";
    const std::string list_two =
        "* 1 FETCH (UID 1 RFC822.SIZE 12 FLAGS ())\r\n* 2 FETCH (UID 2 RFC822.SIZE 12 FLAGS ())\r\n" + ok;
    // In the first case the answer for UID 2 also carries the body of UID 3, and the fetch of UID
    // 3 then brings only OK. All three must still be delivered, so a body counts by its UID and
    // not by the command it came with. Its 13 octets are "Subject: cc" and CRLF. Items may come in
    // another order too, with the UID behind the body it belongs to.
    struct Case {
        const char* name;
        std::string greeting;
        std::map<std::string, std::string> answers; // in place of Script("")'s, or beside them
        // Two checks show what the second does after the first. With BYE after the delivery, the
        // first check stores UID 1 and gets BYE for its UID STORE. The second finds UID 1 listed
        // again, does not fetch it, and gets the same BYE when it tries to flag it. Hence one
        // delivery and one body fetch in two checks, with the BYE still reported. Without a
        // UIDVALIDITY neither check lists or fetches a message.
        int checks;
        int32_t status;
        std::string detail;
        int delivered;                  // in all checks, and the files in new/
        // May be higher than `delivered`: where UID 1 has vanished, both bodies are asked for and
        // only UID 2 arrives. The vanished message gives a note and no error, and it must not be
        // flagged. An empty folder asks for none, and a listing refused after "* 1 EXPUNGE"
        // emptied the folder still ends with status 0.
        size_t asked;                   // BODY.PEEK[] commands in all checks
        // An empty list checks nothing; it does not say that there are no notes.
        std::vector<std::string> notes; // each in one note of the last check
        // Without UIDPLUS a plain EXPUNGE removes every message flagged \Deleted, so it may be
        // sent only while no other message is known to carry the flag; otherwise ours stays
        // flagged and a note says so. " EXPUNGE" with its space and CRLF matches only the plain
        // command, as "UID EXPUNGE 1" goes on after the word. In "a7 EXPUNGE" the tag counts the
        // session: LOGIN, CAPABILITY, SELECT, listing, body, STORE, EXPUNGE. IMAP4rev2 includes
        // UID EXPUNGE, so that server need not name UIDPLUS.
        std::vector<std::string> sent, not_sent;
    } cases[] = {
        {"unasked responses between and inside the answers, items and bodies in another order",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"SELECT", "* FLAGS (\\Seen \\Deleted)\r\n* 3 EXISTS\r\n* 1 RECENT\r\n* OK [UIDVALIDITY 7] valid\r\n"
                     "$TAG OK [READ-WRITE] done\r\n"},
          {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)",
           "* 1 FETCH (RFC822.SIZE 12 UID 1 FLAGS ())\r\n* 2 FETCH (FLAGS (\\Seen) UID 2 RFC822.SIZE 12)\r\n"
           "* 1 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (UID 3 FLAGS () RFC822.SIZE 13)\r\n" +
               ok},
          {"UID FETCH 1 (BODY.PEEK[])", "* 4 EXISTS\r\n* 1 FETCH (BODY[] {12}\r\nSubject: a\r\n UID 1)\r\n"
                                        "* 4 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Seen))\r\n" +
                                            ok},
          {"UID FETCH 2 (BODY.PEEK[])", "* 3 FETCH (RFC822.SIZE 13 BODY[] {13}\r\nSubject: cc\r\n UID 3 FLAGS ())\r\n"
                                        "* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS (\\Seen) UID 2 BODY[] "
                                        "{12}\r\nSubject: b\r\n)\r\n* 4 EXISTS\r\n" +
                                            ok},
          {"UID FETCH 3 (BODY.PEEK[])", ok}},
         1,
         0,
         "ok",
         3,
         3,
         {},
         {"UID STORE 1:3 +FLAGS.SILENT (\\Deleted)\r\n", "UID EXPUNGE 1:3\r\n"},
         {}},
        {"another client flags a new message \\Deleted meanwhile, no UIDPLUS",
         "* OK [CAPABILITY IMAP4rev1] ready\r\n",
         {{"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n" + ok},
          {"UID FETCH 1 (BODY.PEEK[])", "* 2 EXISTS\r\n* 2 FETCH (FLAGS (\\Deleted))\r\n" + Body(1, 1, 'a') + ok},
          {"EXPUNGE", "* 2 EXPUNGE\r\n$TAG OK expunged\r\n"}},
         1,
         0,
         "ok",
         1,
         1,
         {"flagged \\Deleted but not expunged"},
         {"UID STORE 1 +FLAGS.SILENT (\\Deleted)\r\n"},
         {" EXPUNGE\r\n"}},
        {"our own STORE answered with its \\Deleted, no UIDPLUS",
         "* OK [CAPABILITY IMAP4rev1] ready\r\n",
         {{"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n" + ok},
          {"UID STORE", "* 1 FETCH (UID 1 FLAGS (\\Seen \\Deleted))\r\n$TAG OK stored\r\n"},
          {"EXPUNGE", "* 1 EXPUNGE\r\n$TAG OK expunged\r\n"}},
         1,
         0,
         "ok",
         1,
         1,
         {},
         {"UID STORE 1 +FLAGS.SILENT (\\Deleted)\r\na7 EXPUNGE\r\n"},
         {}},
        {"RFC 2180: a message expunged meanwhile, answered OK and nothing",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"SELECT", two},
          {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)", list_two},
          {"UID FETCH 1 (BODY.PEEK[])", ok},
          {"UID FETCH 2 (BODY.PEEK[])", Body(2, 2, 'b') + ok}},
         1,
         0,
         "ok",
         1,
         2,
         {"message UID 1 (12 bytes) is no longer in the folder"},
         {"UID STORE 2 +FLAGS.SILENT (\\Deleted)\r\n", "UID EXPUNGE 2\r\n"},
         {"UID STORE 1"}},
        {"RFC 2180: a message expunged meanwhile, its body NIL",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"SELECT", two},
          {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)", list_two},
          {"UID FETCH 1 (BODY.PEEK[])", "* 1 FETCH (UID 1 BODY[] NIL)\r\n" + ok},
          {"UID FETCH 2 (BODY.PEEK[])", Body(2, 2, 'b') + ok}},
         1,
         0,
         "ok",
         1,
         2,
         {"message UID 1 (12 bytes) is no longer in the folder"},
         {"UID STORE 2 +FLAGS.SILENT (\\Deleted)\r\n", "UID EXPUNGE 2\r\n"},
         {"UID STORE 1"}},
        {"no UIDVALIDITY in SELECT's answer",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"SELECT", "* 1 EXISTS\r\n* OK [UIDNEXT 2] next\r\n$TAG OK [READ-WRITE] done\r\n"}},
         2,
         B_MAIL_ACCESS_ERROR,
         "folder INBOX: no usable UIDVALIDITY",
         0,
         0,
         {},
         {},
         {"UID FETCH", "UID STORE", "EXPUNGE"}},
        {"PREAUTH",
         "* PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS] logged in as alice\r\n",
         {},
         1,
         0,
         "ok",
         1,
         1,
         {},
         {"UID EXPUNGE 1\r\n"},
         {"LOGIN", "AUTHENTICATE"}},
        {"capabilities that change with the login",
         "* OK [CAPABILITY IMAP4rev1] ready\r\n",
         {},
         1,
         0,
         "ok",
         1,
         1,
         {},
         {"a2 CAPABILITY\r\n", "UID EXPUNGE 1\r\n"},
         {" EXPUNGE\r\n"}},
        {"BYE after the delivery, then the next check",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"UID STORE", "* BYE shutting down\r\n"}},
         2,
         B_MAIL_ACCESS_ERROR,
         "the server ended the session: server said: BYE shutting down",
         1,
         1,
         {},
         {},
         {"UID EXPUNGE"}},
        {"alerts",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"LOGIN", "$TAG OK [ALERT] Your password expires in 3 days\r\n"},
          {"SELECT", "* 1 EXISTS\r\n* OK [ALERT] The mailbox is 95% full\r\n* OK [UIDVALIDITY 7] valid\r\n"
                     "$TAG OK [READ-WRITE] done\r\n"}},
         1,
         0,
         "ok",
         1,
         1,
         {"Your password expires in 3 days", "The mailbox is 95% full"},
         {"UID EXPUNGE 1\r\n"},
         {}},
        {"IMAP4rev2 only, another message flagged \\Deleted",
         "* OK [CAPABILITY IMAP4rev2] ready\r\n",
         {{"CAPABILITY", "* CAPABILITY IMAP4rev2\r\n" + ok},
          {"SELECT", two},
          {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)",
           "* 1 FETCH (UID 1 RFC822.SIZE 12 FLAGS ())\r\n* 2 FETCH (UID 2 RFC822.SIZE 12 FLAGS (\\Deleted))\r\n" + ok},
          {"UID FETCH 2 (BODY.PEEK[])", Body(2, 2, 'b') + ok}},
         1,
         0,
         "ok",
         2,
         2,
         {},
         {"UID EXPUNGE 1:2\r\n"},
         {" EXPUNGE\r\n"}},
        {"lower-case atoms",
         "* ok [capability imap4rev1 uidplus] ready\r\n",
         {{"CAPABILITY", "* capability imap4rev1 uidplus\r\n$TAG ok done\r\n"},
          {"LOGIN", "$TAG ok logged in\r\n"},
          {"SELECT", "* 1 exists\r\n* ok [uidvalidity 7] valid\r\n$TAG ok [read-write] done\r\n"},
          {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)", "* 1 fetch (uid 1 rfc822.size 12 flags ())\r\n$TAG ok done\r\n"},
          {"UID FETCH 1 (BODY.PEEK[])", "* 1 fetch (uid 1 body[] {12}\r\nSubject: a\r\n)\r\n$TAG ok done\r\n"},
          {"UID STORE", "$TAG ok stored\r\n"},
          {"UID EXPUNGE", "* 1 expunge\r\n$TAG ok expunged\r\n"}},
         1,
         0,
         "ok",
         1,
         1,
         {},
         {"UID EXPUNGE 1\r\n"},
         {}},
        {"an empty folder",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"SELECT", "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] valid\r\n$TAG OK [READ-WRITE] done\r\n"},
          {"UID FETCH 1:* (UID RFC822.SIZE FLAGS)", "$TAG BAD invalid message set\r\n"}},
         1,
         0,
         "ok",
         0,
         0,
         {},
         {},
         {"UID FETCH", "UID STORE"}},
        {"a folder emptied before its listing, which is refused",
         "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n",
         {{"UID FETCH 1:* (UID RFC822.SIZE FLAGS)", "* 1 EXPUNGE\r\n$TAG BAD invalid message set\r\n"}},
         1,
         0,
         "ok",
         0,
         0,
         {},
         {},
         {"BODY.PEEK", "UID STORE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without changes this script delivers one message and expunges it; a case lists only the
        // answers in which its server differs.
        std::map<std::string, std::string> script = Script(Body(1, 1, 'a') + ok);
        // A known key is replaced and a new one added. "UID FETCH 2 (BODY.PEEK[])", for example,
        // is new to the script and serves a second message.
        for (const auto& [command, answer] : c.answers)
            script[command] = answer;
        // The server and the directory are made once for all checks of a case, so the second check
        // finds the state and the Maildir the first one left.
        ScriptedImapServer server(c.greeting, script);
        TempDir dir("vx-imap-scripted-");
        FetchOptions options;
        options.maildir = dir.File("Maildir");
        options.state_dir = dir.File("state");
        options.allow_plaintext = true;
        options.io_timeout_s = 5;
        options.min_rate = 0;
        // Declared outside the loop because status, detail and notes are judged for the last
        // check, while deliveries are summed over all of them.
        FetchReport report;
        int delivered = 0;
        for (int i = 0; i < c.checks; ++i) {
            report = MailFetcher(options).Fetch(
                {"alice", SecretString(std::string("secret")), "imap://127.0.0.1:" + std::to_string(server.port())});
            delivered += report.delivered;
        }
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
        EXPECT_EQ(delivered, c.delivered);
        // A message stored again by a later check would show here as one file too many.
        EXPECT_EQ(TempDir::Names(dir.File("Maildir/new")).size(), static_cast<size_t>(c.delivered));
        for (const std::string& note : c.notes)
            EXPECT_TRUE(std::any_of(report.notes.begin(), report.notes.end(),
                                    [&](const std::string& n) { return n.find(note) != std::string::npos; }))
                << note << " not among " << report.notes.size() << " notes";
        const std::string received = server.received();
        // received() holds only what the client sent, so the bodies in the answers are not
        // counted. The pattern is the end of a body fetch, whatever its UID.
        EXPECT_EQ(Count(received, " (BODY.PEEK[])\r\n"), c.asked) << received;
        // A `sent` string may span two commands, which also fixes their order: the STORE of UID 1
        // must be followed directly by "a7 EXPUNGE".
        for (const std::string& s : c.sent)
            EXPECT_NE(received.find(s), std::string::npos) << s << " not in:\n" << received;
        for (const std::string& s : c.not_sent)
            EXPECT_EQ(received.find(s), std::string::npos) << s << " in:\n" << received;
    }
}
