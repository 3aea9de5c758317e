// SmtpServer: a private SMTP server process (tests/support/smtp_server.py,
// aiosmtpd) on 127.0.0.1, for the outbox tests.
//
// It listens on a port the kernel picks, keeps every accepted message as a
// file in its own directory, and is stopped (process group killed) when the
// object goes away, also when a test fails.
#pragma once

#include <tests/support/Subprocess.h>
#include <tests/support/TestCa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SmtpServer {
public:
    struct Options {
        std::string mode = "starttls";   // "starttls", "tls" (implicit) or "plain"
        std::string cert, key;           // PEM files; needed unless mode is "plain"
        std::string user, password;      // with user set, AUTH is offered and required
        std::vector<std::string> refuse; // recipients answered with 550
        // While this file holds "N CODE" with N > 0, the next DATA is
        // answered with CODE once the whole message is in, not kept, and N
        // goes down by one. Empty: every DATA is kept.
        std::string refuseDataFile;
        std::string token; // with user set: XOAUTH2 and OAUTHBEARER accept this token too
        // With user set: XOAUTH2 and OAUTHBEARER also accept the tokens this
        // introspection endpoint (OAuth2Server::IntrospectionUrl) calls active.
        std::string introspect_url;
        // Scripted replies to the end of the N-th message's data, "N=HOW"
        // (HOW: "late:SECONDS", "huge", or a reply code; see smtp_server.py).
        std::vector<std::string> end_replies;
        // "N=SECONDS": the N-th MAIL is answered only after SECONDS.
        std::vector<std::string> late_mail;
        // A refused login's reply carries the password it was given (a
        // hostile server, for scrubbing tests).
        bool echo_password = false;
    };
    struct Received {
        std::string from;                      // MAIL FROM address
        std::vector<std::string> mail_options; // MAIL parameters, e.g. "SIZE=123"
        std::vector<std::string> rcpts;        // RCPT TO addresses, in order
        std::string data;                      // the DATA as received, dot-unstuffed
    };

    // STARTTLS with a certificate for localhost that `ca` issues (its pair
    // "smtp"); with `user` set, that login (AUTH) is required.
    static Options Starttls(const TestCa& ca, const std::string& user = "", const std::string& password = "");

    // Starts the server with `dir` (an existing private directory) for its
    // files. Aborts the test binary when it does not come up.
    SmtpServer(const std::string& dir, const Options& options);
    ~SmtpServer() = default;

    uint16_t port() const { return port_; }
    // "smtp://127.0.0.1:<port>" or "smtps://..." for mode "tls".
    std::string Url() const;
    // The directory holding one file per accepted message (see
    // smtp_server.py for their form).
    std::string MailDir() const { return dir_ + "/mail"; }
    // Every accepted message so far, in the order of acceptance.
    std::vector<Received> Messages() const;
    // Each login so far as "MECHANISM ok" or "MECHANISM refused", in order.
    std::vector<std::string> Logins() const;

private:
    std::string dir_;
    std::string mode_;
    uint16_t port_ = 0;
    std::unique_ptr<Subprocess> process_;
};
