// The five mail-service calls and the service's account record.
//
// These are a client of vexamund-maild over a Unix stream socket. The socket
// is $VEXAMUND_MAIL_SOCKET if set, else $XDG_RUNTIME_DIR/vexamund/mail.sock,
// else /tmp/vexamund-<uid>/mail.sock.
//
// Only this user's own service is used: the process listening must run as
// the effective uid, and the socket's directory must belong to this user
// (for the two default paths: with no access for group or others). A socket
// that fails this gets nothing, not even the request, and the call returns
// B_MAIL_NO_DAEMON with one line on standard error naming the path and its
// owner.
//
// Status codes: 0 for success; the service's own codes below; any other
// non-zero value is an errno value (a local failure in the service, for
// example ENOSPC when the Maildir's file system is full).
//
// All calls are synchronous and meant for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Service status codes.
constexpr int32_t B_MAIL_NO_DAEMON = static_cast<int32_t>(0x80008000);      // service not reachable
constexpr int32_t B_MAIL_UNKNOWN_USER = static_cast<int32_t>(0x80008001);   // USER refused
constexpr int32_t B_MAIL_WRONG_PASSWORD = static_cast<int32_t>(0x80008002); // PASS/AUTH refused
constexpr int32_t B_MAIL_UNKNOWN_HOST = static_cast<int32_t>(0x80008003);   // no such host, or nobody listening
constexpr int32_t B_MAIL_ACCESS_ERROR = static_cast<int32_t>(0x80008004);   // TLS, protocol or any other server error

// The service's 400-byte account record. Every text field is NUL-terminated
// within its width. The password field is a secret: never log or show it,
// and keep the record in an AccountRecord (AccountRecord.h), which wipes it.
struct mail_pop_account {
    char pop_name[32];     // POP login name
    char pop_password[32]; // POP password (secret)
    char pop_host[64];     // server: name, name:port, [v6]:port, pop3s://..., pop3://...
    char real_name[128];   // the user's full name
    char reply_to[128];    // reply-to address for sent mail
    int32_t days;          // four service settings, kept and returned as given;
    int32_t interval;      // they do not change what a check does
    int32_t port;
    int32_t auth_method;
};

static_assert(sizeof(mail_pop_account) == 400, "mail_pop_account is 400 bytes");
static_assert(offsetof(mail_pop_account, pop_name) == 0);
static_assert(offsetof(mail_pop_account, pop_password) == 32);
static_assert(offsetof(mail_pop_account, pop_host) == 64);
static_assert(offsetof(mail_pop_account, real_name) == 128);
static_assert(offsetof(mail_pop_account, reply_to) == 256);
static_assert(offsetof(mail_pop_account, days) == 384);
static_assert(offsetof(mail_pop_account, interval) == 388);
static_assert(offsetof(mail_pop_account, port) == 392);
static_assert(offsetof(mail_pop_account, auth_method) == 396);

// Number of accounts the service holds (0 when it is not reachable).
int32_t count_pop_accounts();

// Copies account `index` into *account. With an invalid index, or when the
// service is not reachable, *account is left untouched. Returns a status:
// EINVAL for an index outside 0 .. count - 1 or a null record.
int32_t get_pop_account(mail_pop_account* account, int32_t index);

// Stores *account as the service's account `index`: index == count appends,
// index < count replaces; the next check or send uses it. With save true the
// service also keeps its whole list on disk, written shortly after the call
// returns (a failed write is logged by the service, not returned). Returns a
// status: EINVAL for any other index, a null record, or a text field without
// its NUL; ENOSPC when the service's list is full.
int32_t set_pop_account(mail_pop_account* account, int32_t index, bool save);

// Runs one POP3 session for account 0 and returns when it is over (no
// deadline on the client's side; the service's own I/O timeouts end it).
// *count receives the number of messages delivered (may be null).
// B_MAIL_ACCESS_ERROR when no account is installed.
int32_t check_for_mail(int32_t* count);

// Sends every queued message with account 0; returns when done.
// B_MAIL_ACCESS_ERROR when no account is installed.
int32_t send_queued_mail();
