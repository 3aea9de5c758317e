// MailFetcher: one POP3 session for one account, delivering into a Maildir.
//
// Fetch() connects (implicit TLS by default, STLS for pop3://), logs in,
// streams every new message into the Maildir (tmp/ -> fsync -> new/ -> dir
// fsync) and only then sends DELE for it, then QUIT. A per-account record of
// UIDLs under state_dir makes a broken session safe to repeat: nothing is
// lost and nothing is delivered twice.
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

struct FetchOptions {
    std::string maildir;          // Maildir root (cur/ new/ tmp/ created 0700 if missing)
    std::string ca_file;          // extra CA bundle, empty = system store only
    std::string state_dir;        // where the per-account UIDL records live
    bool keep_on_server = false;  // leave messages on the server; the UIDL record delivers each once
    bool allow_plaintext = false; // pop3:// without STLS, only to a loopback address
    int connect_timeout_s = 15;   // per connection attempt (and TLS handshake)
    int io_timeout_s = 60;        // longest wait for any single read or write
};

// One account's login. `password` is a secret: it is sent only over TLS (or
// plaintext to loopback with allow_plaintext) and never copied into a report.
struct PopLogin { std::string user, password, host; };   // password: secret

// What one session did. `detail` is a short reason for the log (for example
// "server said: -ERR [AUTH] Authentication failed"); it never holds a secret.
struct FetchReport { int32_t status = 0; int32_t delivered = 0; uint64_t bytes = 0; std::string detail; }; // detail never holds a secret

class MailFetcher {
public:
    explicit MailFetcher(FetchOptions options);
    FetchReport Fetch(const PopLogin& login);   // one POP3 session; blocks until it is over

private:
    FetchOptions options_;
};
