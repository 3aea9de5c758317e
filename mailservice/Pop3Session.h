// Pop3Session: one POP3 conversation, from connect to QUIT, as a single
// state machine (RFC 1939 POP3, RFC 2449 CAPA and PIPELINING, RFC 2595
// STLS, RFC 5034 SASL AUTH, RFC 8314 implicit TLS).
//
// Run() drives the states in order; SetState() is the only place the state
// changes. Messages stream from the reader into the MaildirWriter; a DELE
// goes out only after the message file and its new/ entry are durable and
// its UIDL is in the UidlLedger. QUIT's answer is waited for only when the
// server has deletions to commit (or the record has pruned entries to
// save); otherwise the session ends once QUIT is sent.
//
// Inputs: the login (its password is a secret, used only in the AUTH or PASS
// command and never put in the report), the parsed host, and a Maildir
// writer and ledger that the caller has prepared and opened. A server
// without UIDL gets its messages fetched and deleted one by one as they are
// delivered (the ledger is unused then), and keep_on_server is refused there
// since every check would deliver the same mail again.
#pragma once

#include "MailFetcher.h"
#include "MaildirWriter.h"
#include "Pop3Host.h"
#include "Pop3Reader.h"
#include "TlsStream.h"
#include "UidlLedger.h"

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

class Pop3Session {
public:
    Pop3Session(const FetchOptions& options, const PopLogin& login, const Pop3Host& host, MaildirWriter& maildir,
                UidlLedger& ledger);
    FetchReport Run();

    // Whether Run() broke off on a connection made ahead (FetchOptions::
    // preconnector) before any login was sent. The server may have dropped
    // that connection while it waited; a new session on a connection of its
    // own is then worth one try, and nothing was done that it would repeat.
    bool BrokeOnConnectionMadeAhead() const;

    // When the server offers PIPELINING, commands in flight are bounded by
    // their bytes: 16 KiB always fits in the kernel's socket buffers, so a
    // write never waits for a server that is busy answering (and not
    // reading), and reading answers goes on between writes. More commands
    // are sent once half the window has been answered. Without PIPELINING,
    // one command at a time.
    static constexpr size_t kWindowBytes = 16 * 1024;
    // Delivered messages made durable together (one fsync of new/ and of
    // the record) before their DELEs go out; without UIDL (no record) the
    // batches stay small, as a broken session re-delivers what they hold.
    static constexpr size_t kBatch = 256;
    static constexpr size_t kBatchWithoutUidl = 32;
    static constexpr size_t kMaxMessages = 1000000; // a longer listing is taken as a lie

private:
    enum class State { kConnect, kGreeting, kCapa, kStartTls, kAuth, kListing, kTransfer, kQuit, kDone };
    // 16 bytes a message, so that a listing of a million stays small.
    struct Message {
        uint32_t number = 0;
        UidlLedger::Ref uidl = UidlSet::kNone;   // in ledger_, once UIDL named it
        uint64_t size = 0;
    };
    struct Command {
        enum Kind : uint8_t { kRetr, kDele } kind;
        uint32_t message;   // index into messages_
        uint32_t bytes = 0; // length of the command line as sent
    };

    void SetState(State next);
    State Fail(int32_t status, const std::string& detail);
    State ServerRefused(int32_t status, const char* what, std::string_view text);

    State DoConnect();
    State DoGreeting();
    State DoCapa();
    State DoStartTls();
    State DoAuth();
    State DoListing();
    State DoTransfer();
    State DoQuit();

    // Next reader item, reading from the stream as needed; kError on any
    // failure (detail_ says why).
    Pop3Reader::Item Receive();
    bool Send(const std::string& text);
    bool PlaintextAllowed() const;
    int FlushBatch();
    // The listed message numbered `number`, or SIZE_MAX; `hint` is where
    // it is most likely (servers list in order).
    size_t FindNumber(uint64_t number, size_t hint) const;
    // The next command to send: the listing's own in order (its RETRs, and
    // DELEs of what was delivered before), then the DELEs of delivered
    // batches. Peek leaves it in place, Pop takes it.
    bool PeekCommand(Command* command);
    void PopCommand();
    std::string Scrub(std::string text) const;

    const FetchOptions& options_;
    const PopLogin& login_;
    const Pop3Host& host_;
    MaildirWriter& maildir_;
    UidlLedger& ledger_;

    State state_ = State::kConnect;
    TlsStream stream_;
    Pop3Reader reader_;
    std::set<std::string> caps_;
    std::set<std::string> sasl_;
    bool adopted_ = false;            // the connection was made ahead
    bool login_begun_ = false;
    bool have_uidl_ = false;
    bool ledger_dirty_ = false;       // pruned entries not yet saved
    // Deques: a listing of a million grows in small blocks, never with a
    // copy of all it holds beside it.
    std::deque<Message> messages_;
    std::vector<uint32_t> by_number_;  // indexes into messages_ by number, when LIST was not in order

    size_t next_listed_ = 0;          // messages_ not yet looked at for a command
    std::deque<Command> to_send_;
    std::deque<Command> in_flight_;
    size_t in_flight_bytes_ = 0;      // command bytes sent and not yet answered
    std::vector<size_t> batch_;       // delivered, not yet durable in new/ + ledger
    std::deque<uint32_t> deleted_;    // DELE answered +OK
    size_t retr_left_ = 0;            // RETRs queued or in flight

    FetchReport report_;
    std::string last_io_error_;
};
