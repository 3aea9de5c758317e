// Keyring: account secrets in the desktop's Secret Service (GNOME Keyring,
// KWallet) through libsecret, over the user's D-Bus session bus.
//
// An item is found by three attributes: service "vexamund", user and host
// (the account's user name and host, as in its file), so that other tools
// can see and change it, for example
//   secret-tool store --label='Vexamund: alice@pop.example.org'
//       service vexamund user alice host pop.example.org
//
// A fourth attribute, kind, keeps an account's items apart: "password"
// for its password, "oauth2" for its OAuth2 refresh token. A password item
// without a kind (stored by hand, as above, or by an older version) is
// found too; the refresh token is never taken for the password (should the
// keyring hand it out for the kind-less search, the lookup fails instead).
//
// Every call waits at most timeout_s seconds, also when the keyring asks
// to be unlocked and nobody answers; then it gives up and says so.
//
// A lookup also ends on the service's stop request (within a few
// milliseconds: the libsecret call is cancelled, its answer never waited
// for), failing with StopSignal::kStopped; a lookup cannot change the
// keyring, so nothing is left half done. A store does not take the stop:
// what it stores is a refresh token the provider has just rotated, which
// only the keyring keeps once the service has gone, so it is given its
// timeout rather than dropped.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/common/StopSignal.h>

#include <kit/support/Secret.h>

#include <string>
#include <string_view>

class Keyring {
public:
    // The stored secret. Failures (status B_MAIL_ACCESS_ERROR) say why: no
    // session bus, no such item, the keyring did not answer in time.
    // `kind` "" is the password; "oauth2" the refresh token. `stop` (not
    // owned) may be null: then only the timeout ends the wait.
    static Result<SecretString> Lookup(const std::string& user, const std::string& host, int timeout_s,
                                       const std::string& kind = "", const StopSignal* stop = nullptr);

    // Stores (or replaces) the secret, labelled "Vexamund: user@host" (or
    // "Vexamund OAuth2: user@host"), in the default collection.
    static Result<void> Store(const std::string& user, const std::string& host, std::string_view secret, int timeout_s,
                              const std::string& kind = "");
};
