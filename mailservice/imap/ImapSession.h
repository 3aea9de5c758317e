// ImapSession: one IMAP conversation, from connect to LOGOUT, on the line
// layer (LineSession), as POP3's is (RFC 9051 IMAP4rev2 with RFC 3501
// servers in mind, RFC 4959 SASL-IR, RFC 4315 UIDPLUS, RFC 5530 response
// codes, RFC 8314 implicit TLS).
//
// Run() goes: connect (implicit TLS, or STARTTLS, which is then required),
// capabilities, login, SELECT of the folder (EXAMINE with keep_on_server;
// its UTF-8 name sent in modified UTF-7, ModifiedUtf7),
// "UID FETCH 1:* (UID RFC822.SIZE FLAGS)" for the listing, then each new
// message with "UID FETCH uid (BODY.PEEK[])", up to kWindow of them in
// flight. A message's literal streams into the Delivery as it comes, CRLF
// turned into LF by the reader; nothing of it is held whole.
//
// Messages are keyed in the delivery record by "UIDVALIDITY.UID": a folder
// whose UIDVALIDITY changed is a new folder (its old keys are dropped with
// the listing, and a note says so). Delivery is the Delivery owner's, as for
// POP3: only what it hands back as durable is deleted, by
// "UID STORE set +FLAGS.SILENT (\Deleted)" and then "UID EXPUNGE set"
// (UIDPLUS, part of IMAP4rev2); a server without it gets "EXPUNGE" only
// when no message of the folder carried \Deleted before this session or
// came to carry it meanwhile (someone else's deletion is never committed by
// us), otherwise the flags stay and a note says so. The tagged OK of the expunge is the commit (POP3's QUIT +OK).
// With keep_on_server nothing on the server changes (BODY.PEEK, EXAMINE).
//
// Login: SASL through SaslClient (the mechanism FetchOptions::auth names,
// else SCRAM-SHA-256, SCRAM-SHA-1, PLAIN), with SASL-IR when offered; LOGIN
// only when no SASL mechanism we can use is offered, never with
// LOGINDISABLED. No secret before TLS (except with allow_plaintext to a
// loopback peer). A NO is B_MAIL_WRONG_PASSWORD unless its response code
// says it is not the password's fault (UNAVAILABLE, INUSE, SERVERBUG, ...:
// B_MAIL_ACCESS_ERROR).
//
// One bad message never holds the others: a message larger than
// max_message_size, one whose literal is not the size the listing gave, and
// one the server does not send are left on the server with a note; the
// status is then B_MAIL_ACCESS_ERROR once the others are delivered. A
// message expunged by another client before its fetch is only a note: its
// UID FETCH answered OK with no FETCH response for its UID (a UID that is
// no longer there is no error, RFC 9051 6.4.9), or with its BODY[] NIL
// (RFC 2180 4.1.3). A NO (RFC 2180 4.1.2) leaves it on the server, as any NO.
//
// A SELECT without UIDVALIDITY is refused: without it no message can be
// told from one fetched before, and nothing is deleted without a key that
// holds from one session to the next. A folder the server says is empty
// (EXISTS, and EXPUNGEs since) is not listed, and a NO or BAD to its
// listing is no failure.
//
// Untrusted input: everything the server sends, through ImapReader's
// bounds; untagged responses are counted against each command
// (kMaxUntagged beyond what it may bring), "* BYE" ends the session at any
// point, a NO or BAD to a command ends it with the server's words. What a
// response tells whenever it comes, asked for or not (EXISTS, EXPUNGE, a
// FETCH with \Deleted, an [ALERT], which becomes a note), is taken in one
// place, Observe.
#pragma once

#include <mailservice/common/Pop3Host.h>
#include <mailservice/delivery/Delivery.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/imap/ImapReader.h>
#include <mailservice/line/FetchOptions.h>
#include <mailservice/line/FetchReport.h>
#include <mailservice/line/LineSession.h>
#include <mailservice/line/PopLogin.h>

#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

class ImapSession {
public:
    ImapSession(const FetchOptions& options, const PopLogin& login, const Pop3Host& host, MaildirWriter& maildir,
                UidlLedger& record, UidlLedger& digests);
    FetchReport Run();

    static constexpr size_t kWindow = 32;   // UID FETCHes in flight
    static constexpr size_t kBatch = 256;   // delivered messages made durable and deleted together
    static constexpr size_t kSetUids = 400; // UIDs in one STORE or EXPUNGE command
    static constexpr size_t kMaxMessages = 1000000;
    // Untagged responses a command may bring beyond those it asks for
    // (and, in all, kMaxMessages more).
    static constexpr size_t kMaxUntagged = 10000;
    static constexpr int kStopGraceMs = 1000;

private:
    // One response, as far as the session looks at it. Texts are copies
    // (bounded by the reader).
    struct Response {
        enum class Kind { kNone, kTagged, kUntagged, kContinue } kind = Kind::kNone;
        std::string tag;
        std::string status; // OK, NO, BAD, BYE, PREAUTH (upper case); "" when none
        std::string code;   // inside [...]
        std::string text;
        std::string name;               // an untagged data response's name (CAPABILITY, EXISTS, FETCH, ...)
        uint64_t number = 0;            // its number (EXISTS, FETCH)
        std::vector<std::string> atoms; // CAPABILITY's
        // FETCH:
        bool has_uid = false, has_size = false, has_flags = false, deleted_flag = false, body = false;
        bool body_nil = false; // BODY[] NIL
        uint64_t uid = 0, size = 0, body_size = 0;
    };
    struct Message {
        uint32_t uid = 0;
        uint64_t size = 0;
        Delivery::Ref ref = Delivery::kNoUidl;
        bool fetched = false;  // delivered in this session
        bool recorded = false; // in the record when the transfer began (read there, before any writer runs)
        bool named = false;    // a FETCH response of the transfer carried its UID
        bool gone = false;     // one carried its BODY[] as NIL
    };

    bool Fail(int32_t status, const std::string& detail); // always false
    void Finish();
    // Next item, reading as needed; kError with line_.error() on failure.
    ImapReader::Item Next();
    // Reads one whole response into *r. BODY[] literals go to the Delivery
    // when `bodies`. false on a read or protocol failure (line_.error()).
    bool Read(Response* r, bool bodies);
    bool SkipValue(ImapReader::Item item); // the rest of one value whose first item is `item`
    bool ReadFetch(Response* r, bool bodies);
    // What a whole response tells the session, whenever it comes and
    // whichever command it answers: the folder's size (EXISTS, EXPUNGE),
    // a \Deleted someone else set (a FETCH outside our STORE), an alert for
    // the user ([ALERT], a note). Called by Read for every response.
    void Observe(const Response& r);
    // Sends "tag command" (shown: what the transcript gets instead) and
    // reads to its tagged answer; untagged responses go to `untagged`.
    template<class F> bool Command(const std::string& command, Response* done, F untagged, const char* shown = nullptr);
    std::string NextTag();
    bool Bye(const Response& r); // a BYE: the session ends with its words
    std::string Said(const Response& r) const;

    bool Connect();
    bool Greeting();
    bool Capabilities();
    bool StartTls();
    void TakeCapabilities(const std::vector<std::string>& words);
    static std::vector<std::string> Words(const std::string& text); // upper case
    bool Login();
    bool Sasl(const std::string& mechanism);
    bool PlainLogin();
    bool LoginRefused(const Response& r);
    bool LoggedIn(const Response& done, const std::string& mechanism);
    bool Select();
    bool Listing();
    bool Transfer();
    // The message of a FETCH response whose BODY[] went to the Delivery:
    // delivered (*delivered), or dropped (with a note where it was asked
    // for). false when the session cannot go on.
    bool Deliver(const Response& r, bool* delivered);
    bool Flush(); // the batch made durable, then what it holds deleted
    bool Expunge(std::vector<Delivery::Token> tokens);
    void Logout();
    void LeaveOnServer(const Message& m, const std::string& why);
    std::string Key(uint32_t uid) const;
    static std::string UidSet(const std::vector<uint32_t>& uids, size_t from, size_t to);
    bool Stopping() { return line_.Stopping(); }
    static constexpr const char* kStopped = LineSession::kStopped;

    const FetchOptions& options_;
    const PopLogin& login_;
    const Pop3Host& host_;
    UidlLedger& record_;
    Delivery delivery_;
    LineSession line_;
    ImapReader reader_;
    std::set<std::string> caps_;
    std::set<std::string> sasl_;
    unsigned tag_ = 0;
    bool logged_in_ = false;
    bool preauth_ = false;
    uint64_t exists_ = 0;
    uint64_t validity_ = 0;
    bool others_deleted_ = false; // a message carried \Deleted before us, or someone set it meanwhile
    bool storing_ = false;        // our UID STORE is being answered: its FETCHes are our own \Deleted
    bool unnamed_body_ = false;   // a FETCH carried a BODY[] without a UID: no message is judged gone
    std::deque<Message> messages_;
    std::unordered_map<uint32_t, size_t> by_uid_; // index into messages_
    std::vector<Delivery::Token> recorded_;       // delivered by an earlier session, not yet expunged
    // The message whose BODY[] is being read, found by UID at the end of
    // its response; the literal goes to the Delivery meanwhile.
    bool body_open_ = false;
    int deliver_rc_ = 0;
    FetchReport report_;
    bool failed_ = false;
};
