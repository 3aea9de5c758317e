// OutboxSender: sends every message queued in the outbox over SMTP.
//
// The outbox is a Maildir-shaped directory (tmp/, new/); each file in new/ is
// an envelope block followed by the message (see Envelope.h). A message moves
// to the `sent` directory once the server accepted it for every recipient,
// to the `failed` directory (with the server's reply as its first header
// field, X-Vexamund-Refused) when the server refused it for good (a 5xx), and
// stays in the outbox otherwise (a 4xx, a timeout, a broken connection).
// Sending never deletes a message.
//
// A message is never sent twice on purpose: nothing is sent unless the
// outbox can be changed (a probe file in cur/), and a sent message that can
// leave new/ by no road (neither to `sent` nor to cur/) stops the queue and
// is written to the service's state (SentRecord), which keeps it from being
// sent again until it has been moved.
#pragma once

#include <kit/support/Secret.h>
#include <mailservice/settings/SmtpLogin.h>

#include <cstdint>
#include <string>

// Where to send from and how. Copied into the sender; holds secrets
// (smtp_password), so never log or print a SendOptions.
struct SendOptions {
    std::string outbox, sent; // Maildir-shaped dirs (tmp/, new/), created 0700 if missing
    std::string failed;       // likewise, for permanently refused mail; empty = beside `sent`
    std::string state_dir;    // where the record of sent-but-stuck messages lives
    std::string smtp;         // "smtps://host[:port]" or "smtp://host[:port]", empty = not configured
    std::string ca_file;      // extra CA bundle, empty = system store only
    SmtpLogin login = SmtpLogin::kAccount;
    std::string smtp_user;        // used with login == kSettings
    SecretString smtp_password;   // used with login == kSettings
    std::string auth;             // the account's one login mechanism (AccountSettings); empty: libcurl's choice
    bool allow_plaintext = false; // smtp:// without STARTTLS, only to a loopback host
    int connect_timeout_s = 15;
    int io_timeout_s = 60;
};

// The account whose mail is sent. password is a secret: it goes to the SMTP
// server's AUTH and nowhere else, and is wiped when the account goes (it is
// moved, never copied). reply_to, when not empty, is the envelope sender.
struct SmtpAccount {
    std::string user;
    SecretString password;
    std::string reply_to;
};

// Outcome of one SendAll.
//   status: 0 all queued mail sent, and always when nothing is queued;
//           B_MAIL_UNKNOWN_HOST the server cannot be reached;
//           B_MAIL_WRONG_PASSWORD the server refused the login;
//           B_MAIL_ACCESS_ERROR no smtp setting (or not smtp[s]://host[:port]), the
//                      server refused a message (any recipient), timed out,
//                      or another SMTP/TLS failure (no STARTTLS, untrusted
//                      certificate), or a damaged queue file or one without
//                      a sender;
//           a positive errno for a local failure (queue not readable or not
//           writable, a sent message that could not be moved to `sent`).
//           With several failures the first one is returned. After B_MAIL_UNKNOWN_HOST
//           or B_MAIL_WRONG_PASSWORD the rest of the queue is not tried (it would fail
//           the same way); after B_MAIL_ACCESS_ERROR it is, unless the server timed
//           out on two messages in a row. A sent message stuck in new/ stops
//           the queue.
//   sent:   messages accepted by the server in this run.
//   kept:   messages left in the outbox to be sent again.
//   failed: messages refused for good and moved to `failed`.
//   detail: a short human-readable text; never holds a secret or message body.
struct SendReport {
    int32_t status = 0;
    int32_t sent = 0;
    int32_t kept = 0;
    int32_t failed = 0;
    std::string detail;
}; // detail never holds a secret

class OutboxSender {
public:
    explicit OutboxSender(SendOptions options);
    ~OutboxSender(); // wipes its copy of smtp_password
    OutboxSender(const OutboxSender&) = delete;
    OutboxSender& operator=(const OutboxSender&) = delete;
    // Sends every queued message; returns when done. Blocking; call it from
    // a worker thread, never from a message loop. One log line per message
    // to the service's log (file name, recipient count, result).
    SendReport SendAll(const SmtpAccount& account); // sends every queued message; returns when done

private:
    SendOptions fOptions;
};
