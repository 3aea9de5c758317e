// SmtpTransfer: one SMTP client (libcurl, RFC 5321) that sends messages one
// after another, reusing the connection while the server allows. After any
// outcome other than a clean 250 to the end of the data the connection is
// dropped (never reused, no QUIT waited for), so a late or unreadable reply
// can never be taken for the answer to a later command.
//
// libcurl builds the MAIL command itself (address, SIZE, AUTH) and offers
// no way to add other parameters, so BODY=8BITMIME (RFC 6152) is never
// declared; 8-bit messages go out undeclared, as most servers accept.
//
// TLS is always verified (peer certificate and host name). smtps:// uses
// implicit TLS; smtp:// requires STARTTLS unless the caller explicitly
// allows plain text (only ever for a loopback host). The password is handed
// to libcurl only; it is never part of a detail text.
#pragma once

#include <kit/support/Secret.h>

#include <cstddef>
#include <string>
#include <vector>

class SmtpUpload;

class SmtpTransfer {
public:
    struct Config {
        std::string url;         // from SmtpUrl::CurlUrl
        bool require_tls = true; // smtp://: refuse to go on without STARTTLS
        // The host is this machine (SmtpUrl::loopback): a server there that
        // offers no STARTTLS is told to use allow_plaintext, not smtps://.
        bool loopback = false;
        std::string ca_file;   // extra CA bundle; the system store is always used
        std::string user;      // empty: no login
        SecretString password; // wiped when the transfer goes
        // The one SASL mechanism to use ("PLAIN", "XOAUTH2", "OAUTHBEARER");
        // empty: libcurl's choice among what the server offers. With the
        // two token mechanisms the password is the OAuth2 bearer token.
        std::string mechanism;
        int connect_timeout_s = 15;
        int io_timeout_s = 60;
    };

    enum class Outcome {
        kSent,        // the server accepted the message for every recipient
        kUnreachable, // no connection could be made (refused, no such host, connect timed out)
        kLoginDenied, // the server refused the login
        kRefused,     // a permanent refusal: a 5xx reply (other than 530, "log in
                      // first") to MAIL, RCPT, DATA or the end of the data
        kTimedOut,    // connected, but the server did not answer within io_timeout
        kFailed,      // a temporary refusal (4xx) or any other SMTP/TLS failure
        kLocalError,  // reading the message failed (errno in local_error)
    };
    // What one Send gave: how it ended, and the server's last word.
    struct Attempt {
        Outcome outcome = Outcome::kFailed;
        int local_error = 0;
        std::string detail; // our and libcurl's text; no secret, no message content
        int reply_code = 0; // the server's last reply code, 0 when none was read
        std::string reply;  // the server's last reply (untrusted; the secret cut out, then
                            // printable, at most kMaxReply characters, lines joined by
                            // " "), empty when none was read
        // The whole message and its final "." went out: after a failure the
        // server may have accepted it (a lost or unreadable reply).
        bool data_sent = false;
    };
    static constexpr size_t kMaxReply = 512;

    explicit SmtpTransfer(Config config);
    ~SmtpTransfer();
    SmtpTransfer(const SmtpTransfer&) = delete;
    SmtpTransfer& operator=(const SmtpTransfer&) = delete;

    // Sends `message` from `sender` to every address of `recipients` (all
    // checked with Envelope::ValidAddress by the caller). A recipient refused
    // by the server fails the whole message: nothing is sent then.
    // Returns when the server has answered the end of the data.
    Attempt Send(const std::string& sender, const std::vector<std::string>& recipients, SmtpUpload& message);

private:
    void DropConnection();

    Config fConfig;
    void* fCurl = nullptr; // CURL*
};
