// Pop3Session: one POP3 conversation, from connect to QUIT, as a single
// state machine (RFC 1939 POP3, RFC 2449 CAPA and PIPELINING, RFC 2595
// STLS, RFC 5034 SASL AUTH, RFC 8314 implicit TLS).
//
// Run() drives the states in order; SetState() is the only place the state
// changes. Messages stream from the reader into a Delivery, which alone
// says which of them may be deleted: a DELE goes out only for a message it
// handed back (file and new/ entry durable, UIDL recorded). QUIT's answer is waited for only when the
// server has deletions to commit (or the record has pruned entries to
// save); otherwise the session ends once QUIT is sent.
//
// Inputs: the login (its password is a secret, used only in the AUTH, APOP
// or PASS command and never put in the report), the parsed host, and a Maildir
// writer and ledger that the caller has prepared and opened. A server
// without UIDL gets its messages fetched and deleted one by one as they are
// delivered (the ledger is unused then), and keep_on_server is refused there
// since every check would deliver the same mail again.
//
// One bad message never holds the others: a message the server refuses to
// send, one that overruns its size, and one larger than max_message_size
// are left on the server with a note, and the session goes on. So is a
// delivered message whose DELE the server refuses: it stays recorded, and
// the next session deletes it again without fetching it. A message
// whose UIDL cannot tell it apart (over 70 characters, shared with another
// message, given twice, or missing) is fetched as on a server without UIDL
// when nothing is kept on the server, and left there with a note under
// keep_on_server, with one exception: messages that share a UIDL (servers
// whose UIDL is a hash of the content, or comes from a header) are told
// apart by their header blocks ("TOP n 0") and copies with the same header
// block by their place among them, and each is delivered once under a key
// of its own (SettleShared). Either way the status is B_MAIL_ACCESS_ERROR
// once the others are delivered, when a message was left behind.
//
// A message delivered without a usable UIDL (a server without UIDL, or a
// UIDL as above) has the SHA-256 of its header block recorded in `digests`
// until QUIT is answered. When a session broke before that, the next one
// asks the server for the header block of each such message ("TOP n 0",
// whether CAPA names TOP or not) and deletes, without fetching it again, one
// message per recorded digest that matches; digests that match nothing are
// dropped. A server that refuses TOP has those messages fetched again.
//
// When the server offers PIPELINING, nothing is sent behind the command
// that completes the login (PASS, APOP, the last line of AUTH) until its
// answer is read (RFC 2449 6.6: a command that changes the session's state
// ends a pipeline): some servers hand the connection to a new process once
// the login succeeds, and what came behind it would be lost. USER goes out
// with PASS; once logged in, LIST and UIDL go out together (STAT alone
// for stat_only), the RETRs in a window, and the last DELEs take QUIT
// along in their write. When USER is refused, the answer to the PASS
// behind it (-ERR) is read and dropped, and the session ends with the
// report a refused user gets.
//
// The connection, the bound on every wait (io_timeout per read or write,
// min_rate over io_timeout seconds of waiting within one answer,
// check_timeout for the whole session, and the stop request,
// FetchOptions::stop), the transcript of what is sent and the scrubbing of
// secrets are the line layer's (LineSession); this class is POP3's state
// machine on top of it, as ImapSession is IMAP's.
// With FetchOptions::stat_only the session asks STAT after the login and
// goes straight to QUIT (waiting for its answer): nothing is fetched or
// deleted, and the Maildir writer and ledger are never touched. A
// FetchOptions::transcript is told every step.
#pragma once

#include <mailservice/common/Pop3Host.h>
#include <mailservice/delivery/Delivery.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/line/FetchOptions.h>
#include <mailservice/line/FetchReport.h>
#include <mailservice/line/LineSession.h>
#include <mailservice/line/PopLogin.h>
#include <mailservice/pop3/Pop3Reader.h>

#include <kit/mailwire/MailDefs.h>
#include <kit/support/Secret.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

class Pop3Session {
public:
    Pop3Session(const FetchOptions& options, const PopLogin& login, const Pop3Host& host, MaildirWriter& maildir,
                UidlLedger& ledger, UidlLedger& digests);
    FetchReport Run();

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
    // After a stop request: how long answers already in flight (and QUIT's)
    // are still read, so that deletions the server acknowledged are
    // committed. Well inside the 2 s in which a stopped service must end.
    static constexpr int kStopGraceMs = 1000;
    // After a refused USER: how long the answer to the PASS sent behind it
    // is still read (a server that offers PIPELINING sends it at once).
    static constexpr int kDropAheadMs = 1000;
    // STLS (pop3://) on a port that expects TLS from the start: the server
    // waits for a TLS hello and never greets. A plain connection without a
    // greeting for kGreetingProbeMs is sent one, with kProbeHandshakeS for
    // the answer: an answer in TLS ends the session with "this port speaks
    // TLS: use pop3s://...". Any other outcome (a late greeting, nothing)
    // is a slow server: the session starts again on a new connection and
    // waits for its greeting as long as io_timeout allows, as without the
    // probe. An io_timeout not longer than the probe's wait has no probe.
    static constexpr int kGreetingProbeMs = 3000;
    static constexpr int kProbeHandshakeS = 5;
    // Server text in a detail, a note or the transcript: at most this many
    // characters of it are shown.
    static constexpr size_t kMaxShown = 200;

private:
    // Once logged in: kList, kUidl and kPlan (what to send for each
    // message), then kTransfer; or kStat alone for stat_only.
    enum class State {
        kConnect,
        kGreeting,
        kCapa,
        kStartTls,
        kAuth,
        kList,
        kUidl,
        kPlan,
        kStat,
        kTransfer,
        kQuit,
        kDone
    };
    struct Command {
        enum Kind : uint8_t { kRetr, kDele, kTop, kNone } kind;
        uint32_t message;   // index into messages_
        uint32_t bytes = 0; // length of the command line as sent
    };
    // 16 bytes a message, so that a listing of a million stays small.
    static constexpr unsigned kUidlBits = 29;                           // UidlSet::Ref fits in them
    static constexpr uint32_t kNoUidl = (uint32_t(1) << kUidlBits) - 1; // above any UidlSet::Ref
    struct Message {
        uint32_t number = 0;
        // Its UIDL in the record when usable (kNoUidl otherwise; an unusable
        // one is in unusable_uidls_, see UidlText).
        uint32_t uidl : kUidlBits;
        uint32_t keyed : 1; // the UIDL tells it apart: delivery is recorded by it
        uint32_t first : 2; // Command::Kind the listing asks for it first (kNone: nothing)
        uint64_t size = 0;
    };
    static Command Make(Command::Kind kind, size_t message) { return {kind, static_cast<uint32_t>(message)}; }

    void SetState(State next);
    // The session's end with `status` and `detail` (kDone).
    State Fail(int32_t status, const std::string& detail);
    // `command` could not be sent or its answer not read: B_MAIL_ACCESS_ERROR,
    // "<command>: " and the line layer's reason.
    State IoFailed(std::string_view command);
    // A system call of the delivery failed with errno `rc` in `step`.
    State SystemFailed(int rc, std::string_view step);
    // The session's end with status 0, "ok".
    State Succeeded();
    State ServerRefused(int32_t status, const char* what, std::string_view text);
    // What a -ERR to a command means for the report: the server's refusal,
    // `status` with its text after `what` (the command's name when null);
    // or, with `login`, a refused login (LoginRefused).
    struct Refusal {
        int32_t status = B_MAIL_ACCESS_ERROR;
        const char* what = nullptr;
        bool login = false;
    };
    // The triage of an answer that must be +OK: nullopt when it is (the
    // session goes on); else where the session goes: a -ERR ends it as
    // `refusal` says (then DropAhead), anything else is IoFailed(command).
    std::optional<State> NotOk(const Pop3Reader::Item& item, const char* command, const Refusal& refusal);
    std::optional<State> NotOk(const Pop3Reader::Item& item, const char* command);
    // A -ERR to PASS or AUTH: B_MAIL_WRONG_PASSWORD, except for the codes
    // [IN-USE], [LOGIN-DELAY] and [SYS/...] from a server that offers
    // RESP-CODES or AUTH-RESP-CODE, which are B_MAIL_ACCESS_ERROR.
    State LoginRefused(std::string_view text);
    // After a refused USER (its report made): reads and drops the answer to
    // the PASS that went behind it, for kDropAheadMs at most; sends nothing.
    // Nothing to do when no command went ahead.
    void DropAhead();
    bool Pipelining() const { return caps_.count("PIPELINING") != 0; }

    State DoConnect();
    State DoGreeting();
    // Before the greeting on a plain connection: waits up to
    // kGreetingProbeMs for its first bytes (kGreeting: read them as usual),
    // then probes for TLS (see kGreetingProbeMs).
    State AwaitGreetingOrProbe();
    State DoCapa();
    State DoStartTls();
    State DoAuth();
    // The login: the mechanism FetchOptions::auth names, else the strongest
    // offered: SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, then USER/PASS (APOP and
    // the token mechanisms only when named).
    // Empty, with *problem set, when the named one is not offered.
    std::string ChooseMechanism(std::string* problem) const;
    State DoSasl(const std::string& mechanism);
    State DoApop();
    State DoUserPass();
    // LIST: the numbers and sizes (the sizes bound each RETR); with
    // PIPELINING, UIDL goes out in the same write.
    State DoList();
    // False when a number is listed twice. Only for a LIST out of order:
    // by_number_ is then its index by number.
    bool IndexByNumber();
    // UIDL: the names that make delivery happen once, into the record's
    // listing; a server without UIDL has its messages fetched and deleted.
    State DoUidl();
    // After UIDL: which messages no UIDL tells apart (Message::keyed false),
    // and which of them share theirs with others (shared_). `given` says
    // what UIDL gave for each message (kGiven, kTwice).
    void SortOutShared(const std::vector<uint8_t>& given);
    // The plan: the first command for each message (Message::first), and
    // the notes for those left on the server.
    State DoPlan();
    Command::Kind FirstCommand(size_t index, bool probe);
    State DoStat();
    // The TLS handshake on the connection; kGreeting when it verified.
    State StartTls();
    // Where a session goes once the server took the login.
    State LoggedIn(const char* mechanism);
    // Hands a received item to the transcript.
    void Tell(const Pop3Reader::Item& item) const;
    State DoTransfer();
    State DoQuit();

    // Next reader item, reading from the stream as needed; kError on any
    // failure (detail_ says why).
    Pop3Reader::Item Receive();
    // One write of one or more command lines (LineSession::Send).
    bool Send(std::string_view text, const char* shown = nullptr) { return line_.Send(text, shown); }
    bool PlaintextAllowed() const { return line_.PlaintextAllowed(); }
    int FlushBatch();
    std::string Scrub(std::string text) const { return line_.Scrub(std::move(text)); }
    // Server text as a detail, a note or the transcript shows it: scrubbed
    // first, then printable and at most `max_shown` characters.
    std::string Shown(std::string_view text, size_t max_shown = kMaxShown) const;

    bool Keyed(const Message& m) const { return have_uidl_ && m.keyed; }
    // The UIDL as the server gave it ("" when none).
    std::string UidlText(const Message& m) const;
    // The UIDL as a note shows it ("none" when the server gave none).
    std::string UidlShown(const Message& m) const;
    // The listed message numbered `number`, or SIZE_MAX; `hint` is where
    // it is most likely (servers list in order).
    size_t FindNumber(uint64_t number, size_t hint) const;
    // The next command to send: the listing's own in order (Message::first),
    // then those queued later. Peek leaves it in place, Pop takes it.
    bool PeekCommand(Command* command);
    void PopCommand();
    void LeaveOnServer(const Message& m, const std::string& why);
    // RETR's data after its +OK: delivered, or (deliver false) read and dropped.
    State ReceiveMessage(size_t index, bool deliver);
    // TOP's data after its +OK: *hex is the header digest ("" when the
    // answer ran past the message's size).
    State ReceiveHeader(size_t index, std::string* hex);
    // A message whose header block matched a recorded digest: deleted now.
    void MatchRecorded(size_t index, const std::string& hex);
    // Under keep_on_server, once every message of a shared UIDL has its
    // header block: each gets a record key of its own, and those not yet
    // delivered are fetched. False when the record cannot hold the keys.
    bool SettleShared();
    State Finish();
    // Whether the stop request came; the first time it is seen (here or
    // in a read), queueing commands stops and the grace period starts.
    bool Stopping() { return line_.Stopping(); }
    void StopQueueing();

    const FetchOptions& options_;
    const PopLogin& login_;
    const Pop3Host& host_;
    Delivery delivery_; // the Maildir and the records: what may be deleted

    State state_ = State::kConnect;
    LineSession line_;
    Pop3Reader reader_;
    std::set<std::string> caps_;
    std::set<std::string> sasl_;
    std::string apop_stamp_; // "<...>" from the greeting; empty: no APOP
    bool probed_ = false;    // a silent greeting was probed for TLS once
    size_t sent_ahead_ = 0;  // commands sent behind USER whose answers are not read yet
    bool quit_sent_ = false; // QUIT went out behind the last DELEs
    bool have_uidl_ = false;
    size_t tops_left_ = 0; // TOPs queued or in flight
    // Deques: a listing of a million grows in small blocks, never with a
    // copy of all it holds beside it.
    std::deque<Message> messages_;
    std::vector<uint32_t> by_number_; // indexes into messages_ by number, when LIST was not in order
    std::unordered_map<uint32_t, std::string> unusable_uidls_; // by message number
    std::vector<uint32_t> shared_;                             // messages whose UIDL others share, in listing order
    // Under keep_on_server: their header digests as TOP gives them ("" until
    // then, or when it cannot), and how many TOPs for them are to come.
    std::unordered_map<uint32_t, std::string> shared_headers_;
    size_t shared_tops_left_ = 0;
    size_t next_listed_ = 0; // messages_ not yet looked at for their first command

    std::deque<Command> to_send_;
    std::deque<Command> in_flight_;
    size_t in_flight_bytes_ = 0; // command bytes sent and not yet answered
    size_t retr_left_ = 0;       // RETRs queued or in flight

    FetchReport report_;
};
