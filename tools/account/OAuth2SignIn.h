// OAuth2SignIn: `vexamund-account oauth NAME`, the one sign-in that gives
// the mail service a refresh token for an account whose [[account]] entry
// has an oauth2 table.
//
// With device_url: the device authorization grant (RFC 8628). It prints the
// address and the code to enter there, then polls the token endpoint at the
// interval the server asks for (longer after slow_down), until the user
// signs in or the code's expires_in (at most 30 minutes) passes; no wait
// goes past that. An answer without a usable expires_in, or with an
// interval as long as the code lives, is refused at once
// (DeviceAuthorization says which).
// Otherwise, with auth_url: the authorization code grant with PKCE (RFC
// 7636) and a loopback redirect on 127.0.0.1 (RFC 8252). It prints the
// address to open and waits up to kBrowserSeconds for the browser to come
// back.
// Either way the address is opened with xdg-open when a display is there
// (DISPLAY or WAYLAND_DISPLAY) and --no-browser is not given.
//
// The refresh token goes into the keyring (Keyring kind "oauth2") and
// nowhere else; no token, code or verifier is printed, logged or put on a
// command line. Until that single store nothing is written, so Ctrl-C
// (SIGINT, SIGTERM) at any point before it leaves the keyring as it was;
// the stop handling (StopOnInterrupt) is in place before anything runs, so
// a client_secret_command still running is killed with its process group
// and reaped.
// Exit status: 0 signed in; 1 refused (access_denied), the code expired
// (expired_token), the client refused (invalid_client,
// unauthorized_client), no answer, interrupted, or any other failure, each
// with one line on standard error.
#pragma once

#include <string>

class AccountFile;

class OAuth2SignIn {
public:
    static constexpr int kBrowserSeconds = 600;

    static int Run(const std::string& name, const AccountFile& file, const std::string& config, bool no_browser);
};
