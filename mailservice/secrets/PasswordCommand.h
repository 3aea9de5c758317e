// PasswordCommand: runs the user's program that prints an account's secret
// (a password or an OAuth2 access token), as password_command names it.
//
// The program is started without a shell (argv[0] is looked up in PATH),
// in its own process group, with standard input on /dev/null and the
// service's environment. The first line of its standard output, without its
// line end, is the secret: at most kMaxSecret bytes (a longer one is
// refused, not cut); the rest of the output is read and thrown away. The
// first line of its standard error goes into the error text (the program's
// own complaint, for example "gpg: decryption failed"), at most
// kMaxComplaintShown characters of it (made printable with Log::Printable)
// and with the secret it printed, if any, cut out.
//
// Once the program has exited and its first line is in (or it failed),
// Run reads what is left in the pipes and returns: a background process it
// started that still holds the pipes is not waited for. Everything is
// bounded by the timeout: when it passes, the whole process group is killed
// and reaped before Run returns. Whatever the program left in its process
// group is killed as it ends. Nothing is left running.
//
// A stop request (the service's StopSignal, when one is given) ends the
// wait as the timeout does, at once: the process group is killed and reaped
// before Run returns, and the failure ends with StopSignal::kStopped. A
// request already raised starts nothing. Every caller that runs a program
// for a secret (password_command, client_secret_command) comes through here.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/common/StopSignal.h>

#include <kit/support/Secret.h>

#include <string>
#include <vector>

class PasswordCommand {
public:
    static constexpr size_t kMaxSecret = 64 * 1024;   // bytes in the first line
    static constexpr size_t kMaxComplaintShown = 200; // characters of the complaint

    // The secret, or a failure (status B_MAIL_ACCESS_ERROR) whose message
    // says what went wrong in words for the log; the message never holds
    // what the program printed on standard output. `stop` (not owned) may
    // be null: then only the timeout ends the wait.
    static Result<SecretString> Run(const std::vector<std::string>& argv, int timeout_s,
                                    const StopSignal* stop = nullptr);
};
