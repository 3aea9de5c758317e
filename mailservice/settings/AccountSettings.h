// AccountSettings: the settings file's [[account]] entries, each for the
// installed account with that user name and host.
//
//   [[account]]
//   user = "alice"                       # required: the account's user name
//   host = "pop.example.org"             # required: its host (any form the account file takes)
//   password_command = ["pass", "show", "mail/alice"]   # argv, no shell; first line = secret
//   password_timeout = 30                # seconds the command may take (1 to 600)
//   keyring = true                       # the secret from the Secret Service
//   maildir = "~/Maildir-alice"          # instead of the service's maildir
//   keep_on_server = true                # instead of the service's keep_on_server
//   auth = "scram-sha-256"               # one login mechanism only (see Pop3Session)
//   [account.oauth2]                     # tokens got by the service (OAuth2Settings.h)
//   preset = "google"
//   client_id = "..."
//   folder = "Lists/dev"                 # IMAP only: the mailbox fetched from (default INBOX)
//
// folder is refused in an entry whose host is not an imap:// or imaps://
// one; it is a mailbox name as the server knows it (hierarchy separator
// included), at most kMaxFolder bytes, without control characters, in UTF-8
// (the whole file is: Settings::Load refuses other bytes); the IMAP session
// sends it in modified UTF-7 (ModifiedUtf7).
// password_command, keyring and oauth2 exclude each other; with any of
// them, the account record's password is not used. With oauth2, auth must
// be "oauthbearer" or "xoauth2", and is "xoauth2" when not given (the one
// both large providers take for POP3 and SMTP). The user name matches exactly;
// the host matches by what it means, parsed with Pop3Host (protocol,
// security, name without regard to case, port, with the defaults filled in): an
// entry's "name:995" is the account's "pop3s://name:995" or "name", and
// "pop3://name" is "pop3://NAME:110", but "name" is never "pop3://name".
// An entry's host must parse. Two entries for one account are an error.
// Error texts name the file, the line and the key, like the rest of the
// settings.
#pragma once

#include <mailservice/settings/OAuth2Settings.h>

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

struct AccountSettings {
    std::string user;
    std::string host;
    std::vector<std::string> password_command; // empty: none
    int password_timeout_s = 30;
    bool keyring = false;
    std::optional<std::string> maildir;
    std::optional<bool> keep_on_server;
    std::string auth; // empty: the strongest mechanism the server offers
    std::optional<OAuth2Settings> oauth2;
    int line = 0;                      // where the entry starts in its file, for messages
    std::optional<std::string> folder; // IMAP accounts only; unset: INBOX

    const std::string& Folder() const { return folder ? *folder : kInbox; }

    bool HasSecretSource() const { return keyring || !password_command.empty() || oauth2.has_value(); }

    static constexpr int kMaxPasswordTimeout = 600;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxFolder = 1000;
    static inline const std::string kInbox = "INBOX";
    // The values `auth` may take.
    static const std::vector<std::string>& Mechanisms();

    // Reads the value of the top-level key "account" (an array of tables)
    // into *entries. Returns an error text ("FILE:LINE: key 'k': why"), or
    // "" when all is well.
    static std::string Parse(const std::string& path, const toml::node& node, std::vector<AccountSettings>* entries);

    // The entry for user@host, or null. `host` is the account's (untrusted:
    // one that does not parse has no entry).
    static const AccountSettings* Find(const std::vector<AccountSettings>& entries, const std::string& user,
                                       const std::string& host);

    // For an account with no password of its own and no entry (Find gave
    // null): a sentence that says so and names the entries that came close
    // (those of the same user, and those of the same host for a user name
    // that differs only in case), each with its line in `path` and what its
    // host means. User and host are quoted as they are: pass the text
    // through Log::Printable before it goes to a log.
    static std::string Unmatched(const std::vector<AccountSettings>& entries, const std::string& path,
                                 const std::string& user, const std::string& host);

    // What a host field means: "name:port, TLS from the start", "name:port,
    // plain POP3 then STLS", or "not a host form the service understands".
    static std::string Meaning(const std::string& host);
};
