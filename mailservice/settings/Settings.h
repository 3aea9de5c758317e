// Settings: vexamund-maild's settings, read from a TOML file (at start-up,
// and again when it changes: LiveSettings).
//
// Every key is optional. Paths may start with "~/" (the home directory) and
// must be absolute after that. Keys and defaults:
//
//   maildir          "~/Maildir"
//   outbox           "$XDG_DATA_HOME/vexamund/outbox"  (~/.local/share/...)
//   sent             "$XDG_DATA_HOME/vexamund/sent"
//   state_dir        "$XDG_STATE_HOME/vexamund"        (~/.local/state/...)
//   smtp             ""  ("smtps://host[:port]" or "smtp://host[:port]", checked
//                        with SmtpUrl; empty = none)
//   ca_file          ""  (extra CA bundle, PEM; must exist and load, checked
//                        by the caller's CaFileCheck; empty = the system
//                        store only)
//   keep_on_server   false
//   allow_plaintext  false
//   connect_timeout  15  (seconds, 1 to 86400)
//   io_timeout       60  (seconds, 1 to 86400)
//   min_rate         1024  (bytes a second over io_timeout seconds; 0 = none)
//   check_timeout    1800  (seconds for a whole check, 0 to 86400; 0 = none)
//   max_message_size 268435456  (bytes, 256 MiB; 0 = no limit)
//   smtp_login       "account" | "none" | "settings"
//   smtp_user        ""  (with smtp_login = "settings", required)
//   smtp_password    ""  (secret; with smtp_login = "settings")
//   [[account]]      per-account entries (AccountSettings.h)
//
// Keys that once meant something and no longer do are accepted, whatever
// their value, and named in `notices` ("FILE:LINE: key 'k': ..."), so an
// old file keeps working: connect_ahead.
//
// Errors name the file, the line and the key ("FILE:LINE: key 'k': why").
// A file that holds smtp_password must not be readable by group or others.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/settings/AccountSettings.h>
#include <mailservice/settings/SmtpLogin.h>

#include <kit/support/Secret.h>

#include <cstdint>
#include <string>
#include <vector>

class Settings {
public:
    std::string maildir;
    std::string outbox;
    std::string sent;
    std::string state_dir;
    std::string smtp;
    std::string ca_file;
    bool keep_on_server = false;
    bool allow_plaintext = false;
    int connect_timeout_s = 15;
    int io_timeout_s = 60;
    int min_rate = 1024;
    int check_timeout_s = 1800;
    uint64_t max_message_size = 256ull * 1024 * 1024;
    SmtpLogin smtp_login = SmtpLogin::kAccount;
    std::string smtp_user;
    SecretString smtp_password; // never log it
    std::vector<AccountSettings> accounts;
    // One line for the log per retired key the file holds (see above).
    std::vector<std::string> notices;
    // The file these were read from (also when it was missing), and a hash
    // of its content (0 when missing), which tells a changed file from one
    // that was only touched.
    std::string path;
    uint64_t content_hash = 0;

    // The settings a missing file stands for, from HOME and the XDG variables.
    static Settings Defaults();

    // $XDG_CONFIG_HOME/vexamund/maild.toml (default ~/.config/vexamund/maild.toml).
    static std::string DefaultPath();

    // Says whether ca_file can be loaded: a failure says why not
    // (TlsClientContext::CheckCaFile for whatever makes TLS connections).
    using CaFileCheck = Result<void> (*)(const std::string& ca_file);

    // Reads `path`. When `must_exist` is false a missing file gives
    // Defaults(); any other problem fails with a message for the user (and
    // never with the password in it). A ca_file is checked with
    // `check_ca_file` as it is read; nullptr takes it as written, for a
    // program that never opens a TLS connection (and so need not link
    // OpenSSL).
    static Result<Settings> Load(const std::string& path, bool must_exist, CaFileCheck check_ca_file);

    // Expands a leading "~/" with the home directory.
    static std::string ExpandHome(const std::string& path);

    static std::string HomeDirectory();
};
