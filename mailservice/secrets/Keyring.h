// Keyring: account secrets in the desktop's Secret Service (GNOME Keyring,
// KWallet) through libsecret, over the user's D-Bus session bus.
//
// An item is found by three attributes: service "vexamund", user and host
// (the account's user name and host, as in its file), so that other tools
// can see and change it, for example
//   secret-tool store --label='Vexamund: alice@pop.example.org'
//       service vexamund user alice host pop.example.org
//
// Every call waits at most timeout_s seconds, also when the keyring asks
// to be unlocked and nobody answers; then it gives up and says so.
#pragma once

#include "Result.h"

#include <Secret.h>

#include <string>

class Keyring {
public:
    // The stored secret. Failures (status B_MAIL_ACCESS_ERROR) say why: no
    // session bus, no such item, the keyring did not answer in time.
    static Result<SecretString> Lookup(const std::string& user, const std::string& host, int timeout_s);

    // Stores (or replaces) the secret, labelled "Vexamund: user@host", in
    // the default collection.
    static Result<bool> Store(const std::string& user, const std::string& host, const std::string& secret,
                              int timeout_s);
};
