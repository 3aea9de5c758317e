// Pop3Session: one POP3 conversation, from connect to QUIT, as a single
// state machine (RFC 1939 POP3, RFC 2449 CAPA and PIPELINING, RFC 2595
// STLS, RFC 5034 SASL AUTH, RFC 8314 implicit TLS).
//
// Run() drives the states in order; SetState() is the only place the state
// changes. Messages stream from the reader into the MaildirWriter; a DELE
// goes out only after the message file and its new/ entry are durable and
// its UIDL is in the UidlLedger.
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

    static constexpr size_t kWindow = 32;           // commands in flight when pipelining
    static constexpr size_t kMaxMessages = 1000000; // a longer listing is taken as a lie

private:
    enum class State { kConnect, kGreeting, kCapa, kStartTls, kAuth, kListing, kTransfer, kQuit, kDone };
    struct Message {
        uint32_t number = 0;
        uint64_t size = 0;
        std::string uidl;
    };
    struct Command {
        enum Kind { kRetr, kDele } kind;
        size_t message;   // index into messages_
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
    bool have_uidl_ = false;
    bool ledger_dirty_ = false;       // pruned entries not yet saved
    std::vector<Message> messages_;

    std::deque<Command> to_send_;
    std::deque<Command> in_flight_;
    std::vector<size_t> batch_;       // delivered, not yet durable in new/ + ledger
    std::vector<size_t> deleted_;     // DELE answered +OK
    size_t retr_left_ = 0;            // RETRs queued or in flight

    FetchReport report_;
    std::string last_io_error_;
};
