// AccountCommand: the vexamund-account command line.
//
//   vexamund-account [--dir DIR] add NAME --user U --host H [--real-name R]
//                    [--reply-to A] [--password-stdin] [--keyring]
//   vexamund-account [--dir DIR] list
//   vexamund-account [--dir DIR] show NAME
//   vexamund-account [--dir DIR] remove NAME
//   vexamund-account [--dir DIR] set NAME FIELD [--value V] [--password-stdin]
//   vexamund-account [--dir DIR] set NAME [password] --keyring [--password-stdin]
//   vexamund-account [--dir DIR] check NAME [--config FILE]
//   vexamund-account [--dir DIR] oauth NAME [--config FILE] [--no-browser]
//
// With --keyring the password goes into the Secret Service (Keyring.h)
// under the account's user and host, and the file's password is left
// empty; vexamund-maild then takes it from there with an [[account]] entry
// that says keyring = true.
// The password is asked on the terminal without echo, or read as the first
// line of standard input with --password-stdin; it is never taken from the
// command line and never printed. Exit status: 0 done, 1 failure (with a
// message on standard error), 2 usage. check (AccountCheck) exits 0 when
// the login works and 1 otherwise; oauth (OAuth2SignIn) 0 when signed in.
#pragma once

class AccountCommand {
public:
    static constexpr int kOk = 0;
    static constexpr int kFailure = 1;
    static constexpr int kUsage = 2;

    // Parses and runs; returns the exit status. No exception leaves it.
    static int Main(int argc, char** argv);
};
