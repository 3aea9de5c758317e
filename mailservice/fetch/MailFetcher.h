// MailFetcher: one POP3 or IMAP session for one account, delivering into a
// Maildir. The host's scheme picks the protocol: imap:// and imaps:// hosts
// get an ImapSession (the folder of FetchOptions::folder), every other a
// Pop3Session; what is said below of UIDLs holds for IMAP with
// "UIDVALIDITY.UID" keys, and of DELE and QUIT with UID STORE and UID
// EXPUNGE (see ImapSession). The record of an IMAP account is its own (one
// per user, host and folder).
//
// Fetch() connects (implicit TLS by default, STLS for pop3://), logs in,
// streams every new message into the Maildir (tmp/ -> fsync -> new/ -> dir
// fsync) and only then sends DELE for it, then QUIT. A per-account record of
// UIDLs under state_dir makes a broken session safe to repeat: nothing is
// lost and nothing is delivered twice.
//
// The record (one file per user@host:port under state_dir, 0600) holds the
// UIDLs delivered whose deletion the server has not yet committed (or, with
// keep_on_server, every UIDL delivered while it stays on the server). The
// next session DELEs those without fetching them again, so a broken
// connection or a killed service loses nothing and delivers nothing twice.
// A server without UIDL gets each message fetched, delivered and then
// deleted in turn, with no record (a break before QUIT is answered delivers
// those again next time); keep_on_server is refused for such a server
// (B_MAIL_ACCESS_ERROR), as every check would deliver the same mail again.
// A message whose UIDL cannot tell it apart is handled the same way (see
// Pop3Session). Commands are pipelined (up to 16 KiB of them in flight) when the
// server offers PIPELINING.
//
// Status codes in FetchReport::status (constants in MailDefs.h):
//   0                      success
//   B_MAIL_UNKNOWN_USER    the server refused USER
//   B_MAIL_WRONG_PASSWORD  the server refused PASS or AUTH (but see below)
//   B_MAIL_UNKNOWN_HOST    the name does not resolve, or no address accepts
//                          the connection (connect timeout included)
//   B_MAIL_ACCESS_ERROR    TLS failure (untrusted certificate included),
//                          STLS refused or missing, protocol violation,
//                          a stalled or lying server, a check that ran
//                          past check_timeout or was stopped, messages
//                          left on the server (see FetchReport::notes),
//                          any other server error; also a refused PASS or
//                          AUTH whose answer carries [IN-USE], [LOGIN-DELAY]
//                          or [SYS/...] from a server offering RESP-CODES or
//                          AUTH-RESP-CODE
//   errno (> 0)            a local failure (ENOSPC, EACCES, ...); a message
//                          that was not delivered is never deleted
#pragma once

#include <mailservice/common/Pop3Host.h>
#include <mailservice/common/Result.h>
#include <mailservice/line/FetchOptions.h>
#include <mailservice/line/FetchReport.h>
#include <mailservice/line/PopLogin.h>

#include <optional>
#include <string>

class SessionTranscript;

class MailFetcher {
public:
    explicit MailFetcher(FetchOptions options);

    // Succeeds when `user` can be sent as a POP3 user name; else fails
    // (EINVAL) with why not, a sentence that does not quote it: empty, a
    // space, a control character.
    static Result<void> CheckUser(const std::string& user);
    // One POP3 or IMAP session; blocks until it is over. Safe to call from several
    // threads for different accounts; a second session of the same account
    // while one runs is refused (B_MAIL_ACCESS_ERROR).
    FetchReport Fetch(const PopLogin& login);

    // A read-only session for `login`: connect, TLS, CAPA, login, STAT,
    // QUIT (IMAP: CAPABILITY, login, EXAMINE of the folder, the listing's
    // UIDs and sizes, LOGOUT); never RETR or DELE, no Maildir or record touched, no
    // connection made ahead. Each step goes to `transcript` (may be null).
    // The status codes are those of Fetch.
    FetchReport Check(const PopLogin& login, SessionTranscript* transcript);

private:
    // The parsed host when the login's fields can be sent; else nullopt
    // with the status and reason in *report.
    static std::optional<Pop3Host> CheckLogin(const PopLogin& login, FetchReport* report);

    // The delivery record's key for `login` at `host`.
    std::string RecordKey(const PopLogin& login, const Pop3Host& host) const;

    FetchOptions options_;
};
