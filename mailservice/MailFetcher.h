// MailFetcher: one POP3 session for one account, delivering into a Maildir.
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
// deleted in turn, with no record; keep_on_server is refused for such a
// server (B_MAIL_ACCESS_ERROR), as every check would deliver the same mail
// again. Commands are pipelined (up to 16 KiB of them in flight) when the
// server offers PIPELINING.
//
// Status codes in FetchReport::status (constants in MailKit.h):
//   0                      success
//   B_MAIL_UNKNOWN_USER    the server refused USER
//   B_MAIL_WRONG_PASSWORD  the server refused PASS or AUTH
//   B_MAIL_UNKNOWN_HOST    the name does not resolve, or no address accepts
//                          the connection (connect timeout included)
//   B_MAIL_ACCESS_ERROR    TLS failure (untrusted certificate included),
//                          STLS refused or missing, protocol violation,
//                          a stalled or lying server, any other server error
//   errno (> 0)            a local failure (ENOSPC, EACCES, ...); a message
//                          that was not delivered is never deleted
#pragma once

#include <cstdint>
#include <string>

class Preconnector;

struct FetchOptions {
    std::string maildir;          // Maildir root (cur/ new/ tmp/ created 0700 if missing)
    std::string ca_file;          // extra CA bundle, empty = system store only
    std::string state_dir;        // where the per-account UIDL records live
    bool keep_on_server = false;  // leave messages on the server; the UIDL record delivers each once
    bool allow_plaintext = false; // pop3:// without STLS, only to a loopback address
    int connect_timeout_s = 15;   // per connection attempt (and TLS handshake)
    int io_timeout_s = 60;        // longest wait for any single read or write
    // Where a connection made ahead for this check may wait (not owned;
    // null: the session connects itself). A session that breaks at once on
    // a connection made ahead, before its login and before any of its waits
    // could have run out, is tried once more on a connection of its own; one
    // that waited for a silent server is not (the user never waits twice).
    Preconnector* preconnector = nullptr;
};

// One account's login. `password` is a secret: it is sent only over TLS (or
// plaintext to loopback with allow_plaintext) and never copied into a report.
struct PopLogin { std::string user, password, host; };   // password: secret

// What one session did: `delivered` messages written to the Maildir and
// their `bytes` (as stored, LF line ends), also when the session failed part
// way. `detail` is a short reason for the log (for example "login refused:
// server said: -ERR [AUTH] Authentication failed"); server text in it is
// reduced to printable ASCII, and it never holds the password.
struct FetchReport { int32_t status = 0; int32_t delivered = 0; uint64_t bytes = 0; std::string detail; }; // detail never holds a secret

class MailFetcher {
public:
    explicit MailFetcher(FetchOptions options);
    // One POP3 session; blocks until it is over. Safe to call from several
    // threads for different accounts; a second session of the same account
    // while one runs is refused (B_MAIL_ACCESS_ERROR).
    FetchReport Fetch(const PopLogin& login);   // one POP3 session; blocks until it is over

private:
    FetchOptions options_;
};
