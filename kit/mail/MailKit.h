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
// Status codes: 0 for success; the service's own codes (MailDefs.h); any other
// non-zero value is an errno value (a local failure in the service, for
// example ENOSPC when the Maildir's file system is full).
//
// All calls are synchronous and meant for one thread at a time.
#pragma once

#include <kit/mailwire/MailDefs.h>

#include <cstddef>
#include <cstdint>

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
