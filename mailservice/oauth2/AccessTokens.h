// AccessTokens: the OAuth2 access tokens of the accounts whose entry has
// an oauth2 table, kept in memory only, one per account, for the life of
// the service.
//
// Get() gives a copy of the account's access token when it has at least
// kMinLeft seconds left; otherwise it refreshes it (RFC 6749 section 6):
// the refresh token from the keyring (Keyring kind "oauth2"), the client
// secret from the entry or its client_secret_command, one POST to the
// token endpoint (TokenEndpoint, with the mail servers' certificate rules
// and time limits). A refresh token the server rotates is stored back in
// the keyring before the new access token is handed out; when that store
// fails, the check fails, and the new refresh token is kept in memory and
// stored (and used) on the next Get.
//
// The stop request of the options (TokenEndpoint::Options::stop) ends the
// keyring lookup, the client_secret_command (its process group killed and
// reaped) and the POST at once, with a failure that says so; storing a
// rotated refresh token is given its time (see Keyring).
//
// Codes:
//   B_MAIL_WRONG_PASSWORD  the server refused the refresh token
//                          (invalid_grant: revoked or expired). That token
//                          is not sent again: until the keyring holds
//                          another one, Get fails at once with this code.
//   B_MAIL_ACCESS_ERROR    no refresh token, a keyring or client_secret_command
//                          failure, an unreachable, slow or refusing
//                          endpoint, an answer that is no token.
// Failure texts are for the log; they name the endpoint's host and what
// to do, never a token or the client secret (the server's own words are
// scrubbed of them).
//
// Thread-safe: one refresh at a time for the whole service.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/oauth2/TokenEndpoint.h>
#include <mailservice/settings/AccountSettings.h>

#include <kit/support/Secret.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class AccessTokens {
public:
    static constexpr int kMinLeft = 60; // seconds a token must have left to be used

    struct Status {
        long seconds_left = -1; // of the cached access token; -1: none cached
        bool refreshed = false; // the last Get refreshed (rather than took the cache)
    };

    // entry must have an oauth2 table. *refreshed (may be null) tells
    // whether this call got a new token from the server.
    Result<SecretString> Get(const AccountSettings& entry, const std::string& user, const std::string& host,
                             const TokenEndpoint::Options& options, bool* refreshed = nullptr);

    // The login refused the token: the next Get refreshes.
    void Forget(const std::string& user, const std::string& host);

    Status StatusOf(const std::string& user, const std::string& host) const;

private:
    struct Account {
        SecretString access;
        std::chrono::steady_clock::time_point use_until; // kMinLeft before it expires
        std::chrono::steady_clock::time_point expires;
        bool refreshed = false;
        SecretString refused; // the refresh token the server refused (invalid_grant)
        SecretString unsaved; // a rotated refresh token the keyring did not take yet
    };
    static std::string Key(const std::string& user, const std::string& host);
    Result<SecretString> Refresh(Account* account, const AccountSettings& entry, const std::string& user,
                                 const std::string& host, const TokenEndpoint::Options& options);

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
};
