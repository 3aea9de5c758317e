// SmtpTransfer: one SMTP client (libcurl) that sends messages one after
// another, reusing the connection while the server allows.
//
// TLS is always verified (peer certificate and host name). smtps:// uses
// implicit TLS; smtp:// requires STARTTLS unless the caller explicitly
// allows plain text (only ever for a loopback host). The password is handed
// to libcurl only; it is never part of a detail text.
#pragma once

#include <string>
#include <vector>

class WireMessage;

class SmtpTransfer {
public:
    struct Config {
        std::string url;           // from SmtpUrl::CurlUrl
        bool require_tls = true;   // smtp://: refuse to go on without STARTTLS
        std::string ca_file;       // extra CA bundle; the system store is always used
        std::string user, password;  // empty user: no login. password: secret
        // The one SASL mechanism to use ("PLAIN", "XOAUTH2", "OAUTHBEARER");
        // empty: libcurl's choice among what the server offers. With the
        // two token mechanisms the password is the OAuth2 bearer token.
        std::string mechanism;
        int connect_timeout_s = 15;
        int io_timeout_s = 60;
    };

    enum class Outcome {
        kSent,          // the server accepted the message for every recipient
        kUnreachable,   // no connection could be made
        kLoginDenied,   // the server refused the login
        kRefused,       // the server refused the message, or any other SMTP/TLS failure
        kLocalError,    // reading the message failed (errno in local_error)
    };
    struct Result {
        Outcome outcome = Outcome::kRefused;
        int local_error = 0;
        std::string detail;   // libcurl's text; no secret, no message content
    };

    explicit SmtpTransfer(Config config);
    ~SmtpTransfer();
    SmtpTransfer(const SmtpTransfer&) = delete;
    SmtpTransfer& operator=(const SmtpTransfer&) = delete;

    // Sends `message` from `sender` to every address of `recipients` (all
    // checked with Envelope::ValidAddress by the caller). A recipient refused
    // by the server fails the whole message: nothing is sent then.
    // Returns when the server has answered the end of the data.
    Result Send(const std::string& sender, const std::vector<std::string>& recipients,
                WireMessage& message);

private:
    Config fConfig;
    void* fCurl = nullptr;   // CURL*
};
