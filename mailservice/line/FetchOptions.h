// FetchOptions: what every POP3 or IMAP session of the service is told,
// from the settings (FetchOptionsFor) or from a test.
#pragma once

#include <cstdint>
#include <string>

class StopSignal;
class SessionTranscript;

struct FetchOptions {
    std::string maildir;          // Maildir root (it, cur/ new/ tmp/ and missing parents made 0700)
    std::string ca_file;          // extra CA bundle, empty = system store only
    std::string state_dir;        // where the per-account UIDL records live
    bool keep_on_server = false;  // leave messages on the server; the UIDL record delivers each once
    bool allow_plaintext = false; // pop3:// without STLS, only to a loopback address
    int connect_timeout_s = 15;   // per connection attempt (and TLS handshake)
    int io_timeout_s = 60;        // longest wait for any single read or write
    // A stall is measured as progress: an answer that brings fewer than
    // min_rate bytes a second over io_timeout_s seconds of waiting ends the
    // check (0: no rate limit). check_timeout_s bounds the whole check
    // (0: none).
    int min_rate = 1024;
    int check_timeout_s = 1800;
    // A message that LIST gives as larger is left on the server (0: no
    // limit); no message file ever grows past it.
    uint64_t max_message_size = 256ull * 1024 * 1024;
    // The service's stop request (not owned; null: none). Once raised, no
    // new command but QUIT goes out, what is in flight is read for at most
    // Pop3Session::kStopGraceMs, and the check ends.
    const StopSignal* stop = nullptr;
    // One login mechanism only ("scram-sha-256", "apop", "oauthbearer", ...,
    // AccountSettings::Mechanisms()); empty: the strongest the server offers.
    std::string auth;
    // The mailbox an IMAP account fetches from (AccountSettings::folder).
    std::string folder = "INBOX";
    // Told every step of the session (not owned; null: nobody).
    SessionTranscript* transcript = nullptr;
    // Log in, ask STAT and QUIT: nothing is fetched, deleted or recorded.
    bool stat_only = false;
};
