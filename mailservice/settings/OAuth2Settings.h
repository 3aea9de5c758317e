// OAuth2Settings: the `oauth2` table of an [[account]] entry, for accounts
// whose login takes an OAuth2 access token that the service gets itself.
//
//   [account.oauth2]
//   preset = "google"                    # or "microsoft": endpoints and scope filled in
//   client_id = "1234.apps.example"      # required: the client the user registered
//   client_secret = "..."                # optional; or:
//   client_secret_command = ["pass", "show", "oauth/client"]   # argv, no shell
//   token_url = "https://..."            # required unless a preset gives it
//   device_url = "https://..."           # optional: sign in with the device grant
//   auth_url = "https://..."             # optional: sign in in the browser (code + PKCE)
//   scope = "https://mail.example/ pop"  # required unless a preset gives it
//
// A key written in the table wins over the preset's value. Every address
// must be https://, or http:// to a literal loopback address (127.0.0.0/8,
// [::1]), for tests on this machine. The refresh token is not a setting: it
// lives in the keyring (item attributes service "vexamund", user, host,
// kind "oauth2"), put there by `vexamund-account oauth NAME`.
//
// The client secret (from the file or the command) is no user secret for
// most desktop clients, but it is still kept in a SecretString and never
// logged.
#pragma once

#include <mailservice/common/Result.h>

#include <kit/support/Secret.h>

#include <toml++/toml.h>

#include <string>
#include <vector>

struct OAuth2Preset {
    const char* name;
    const char* token_url;
    const char* device_url; // "" when the provider's device grant does not cover mail
    const char* auth_url;
    const char* scope;
};

struct OAuth2Settings {
    std::string preset; // "" or one of Presets()
    std::string client_id;
    SecretString client_secret;                     // empty: none, or from the command
    std::vector<std::string> client_secret_command; // empty: none
    std::string token_url;
    std::string device_url; // "": no device grant
    std::string auth_url;   // "": no browser sign-in
    std::string scope;

    // The two built-in providers.
    static const std::vector<OAuth2Preset>& Presets();

    // Whether `url` may be asked for tokens: "https://HOST..." or
    // "http://LOOPBACK[:PORT]/...". Otherwise fails (EINVAL) with what is
    // wrong.
    static Result<void> AllowedUrl(const std::string& url);

    // Reads the table at `node` (key 'account.oauth2' of the file at
    // `path`) into *out, the preset's values first. Returns the error text
    // ("FILE:LINE: key 'account.oauth2.K': why"), or "".
    static std::string Parse(const std::string& path, const toml::node& node, OAuth2Settings* out);
};
