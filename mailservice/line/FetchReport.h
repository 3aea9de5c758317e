// FetchReport: what one POP3 or IMAP session did, for MailFetcher's caller.
//
// `delivered` messages written to the Maildir and their `bytes` (as stored,
// LF line ends), also when the session failed part way. `detail` is a short
// reason for the log (for example "login refused: server said: -ERR [AUTH]
// Authentication failed"); server text in it is reduced to printable ASCII,
// and it never holds the password.
//
// `notes` holds one line for the service's log per message left on the
// server (refused by the server, larger than it said or than
// max_message_size, a UIDL that cannot tell it apart with keep_on_server)
// or fetched without the help of its UIDL; server text in them is printable
// ASCII. Both sessions add them through AddNote, the one owner of the bound:
// at most kMaxNotes are kept, the rest counted, and CloseNotes adds one line
// that says how many more. Messages left on the server make the status
// B_MAIL_ACCESS_ERROR once the others are delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FetchReport {
    static constexpr size_t kMaxNotes = 20;
    int32_t status = 0;
    int32_t delivered = 0;
    uint64_t bytes = 0;
    std::string detail; // never holds a secret
    std::vector<std::string> notes;

    // Keeps `line` while fewer than kMaxNotes are kept; else counts it.
    void AddNote(std::string line);
    // At the session's end: when notes were dropped, one last line says how
    // many ("... and 3 more such messages"). Once per session.
    void CloseNotes();
    size_t notes_dropped() const { return notes_dropped_; }

    // A message left on the server: `note` says which and why (AddNote).
    void LeaveOnServer(std::string note);
    size_t left_on_server() const { return left_on_server_; }
    // "3 messages left on the server (see the lines above)": the detail of a
    // session that left any (then B_MAIL_ACCESS_ERROR).
    std::string LeftOnServerDetail() const;

private:
    size_t notes_dropped_ = 0;
    size_t left_on_server_ = 0;
};
