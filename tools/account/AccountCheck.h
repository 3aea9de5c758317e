// AccountCheck: `vexamund-account check NAME`, a read-only session for one
// account file with the mail service's own POP3 client and settings.
//
// It connects, sets up TLS, asks CAPA, logs in, asks STAT and QUITs;
// nothing is fetched or deleted, and no file of the service is written.
// Standard output gets a transcript: the account (password shown as
// "********"), the settings file, the address connected to, TLS version,
// cipher and certificate (and why it was refused), the exchange, the
// capabilities, the login mechanism and the message count and size, then
// the result and, on failure, what to change.
//
// Ctrl-C (SIGINT) or SIGTERM ends the check within a second at any step
// (StopOnInterrupt): a password_command or client_secret_command is killed
// with its process group and reaped, a keyring lookup is cancelled, the
// session sends QUIT; the transcript ends with "result: interrupted".
#pragma once

#include <string>

class AccountFile;

class AccountCheck {
public:
    // `config` is the settings file ("" for the service's default one).
    // Returns 0 when the login works, 1 otherwise (interrupted too).
    static int Run(const std::string& name, const AccountFile& file, const std::string& config);
};
