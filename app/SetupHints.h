// SetupHints: the one line on standard error that tells a new user what to
// do when a poll cycle found nothing to work with: no mail service, or no
// account files. Standard output and the window are left as they are.
//
// Each names where the utility looked and the next command to run. The
// application prints each at most once a cycle, after its poll.
#pragma once

#include <string>

class SetupHints {
public:
    // The mail service was not found (B_MAIL_NO_DAEMON): names the socket
    // the mail calls use (MailSocketPath) and how to start the service.
    // Says nothing when that socket, or its directory, was refused as
    // someone else's: the mail kit has already said so in a line of its own.
    static void NoMailService();

    // No account file was polled from `dir`; `error` is why the directory
    // could not be read (0: it was read and holds none; ENOENT or ENOTDIR:
    // it is not there).
    static void NoAccounts(const std::string& dir, int error);
};
