// Delivery: the one owner of "a message may be deleted from the server only
// once its file and new/ entry are durable and its delivery is recorded".
//
// It holds the MaildirWriter and the two records of an account: the UIDL
// record (UidlLedger) and `digests`, the header digests of messages
// delivered without a usable UIDL. The session streams a message in
// (Begin, Write), then Deliver() puts it in new/ and records it, in this
// order:
//   1. the record is made ready for one append (PrepareAppend),
//   2. the message file is fsynced and linked into new/ (Commit),
//   3. its UIDL is appended to the record (or, without one, its header
//      digest to `digests`, best effort),
//   4. its tmp/ name is removed (Settle).
// A failure at 1 or 2 leaves nothing in new/ and nothing recorded; a failure
// at 3 retracts the message (its new/ entry is unlinked and new/ fsynced),
// so the server's copy, never deleted, comes once with the next session.
// Delivered messages wait in a batch; MakeDurable() fsyncs new/ and the
// record once for the whole batch and only then hands their tokens back as
// deletable. Nothing else hands out a token, so a DELE built from them is
// sound.
//
// After QUIT's +OK (the server has removed what was deleted) Committed()
// forgets the UIDLs and digests of the deleted messages, and of what the
// server no longer lists, and saves both records. Until then they stay, so
// a session broken before it is recognised by the next one.
//
// Tokens are the caller's names for messages (the session uses its index
// into the listing); Delivery only hands them back. Every int is 0 or an
// errno value. One Delivery serves one session.
#pragma once

#include "HeaderDigest.h"
#include "MaildirWriter.h"
#include "UidlLedger.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class Delivery {
public:
    using Token = size_t;
    using Ref = UidlLedger::Ref;
    static constexpr Ref kNoUidl = UidlSet::kNone;

    Delivery(MaildirWriter& maildir, UidlLedger& record, UidlLedger& digests);
    ~Delivery();   // Close()
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // --- The server's listing, held in the UIDL record (see UidlLedger).
    void BeginListing() { record_.BeginListing(); }
    Ref Listed(std::string_view uidl) { return record_.Listed(uidl); }
    bool ListedOnce(Ref ref) const { return record_.ListedOnce(ref); }
    // Forgets recorded UIDLs the server did not list (saved by Committed()).
    void RetainListed();
    bool Recorded(Ref ref) const { return record_.Recorded(ref); }
    std::string_view Uidl(Ref ref) const { return record_.Uidl(ref); }

    // --- Digests an earlier session left (its QUIT never answered).
    // Reads them; true when there are any to look for on the server.
    bool LoadRecordedDigests();
    // A message on the server whose header block has digest `hex`: true when
    // it matches a recorded digest (one per recorded copy), which is then
    // forgotten once the message's deletion is committed.
    bool MatchRecorded(Token token, const std::string& hex);
    // Forgets recorded digests that matched nothing (those messages are gone
    // or come again).
    void DropUnmatchedDigests();

    // --- One message at a time.
    int Begin();
    int Write(const char* data, size_t n);
    void Abort();                                   // drops the message in progress
    uint64_t message_bytes() const { return maildir_.message_bytes(); }
    // Steps 1 to 4 above for the message in progress; `uidl` is its UIDL in
    // the record, kNoUidl when it has no usable one. On failure nothing of it
    // is in new/ or recorded, and failed_step() says which side failed.
    int Deliver(Token token, Ref uidl);
    const char* failed_step() const { return failed_step_; }
    // Delivered messages not yet durable.
    size_t pending() const { return pending_.size(); }

    // fsync of new/ and of the record for every pending message; on success
    // appends their tokens to *deletable (in delivery order) and clears the
    // batch. On failure the batch stays and nothing is handed back.
    int MakeDurable(std::vector<Token>* deletable);

    // --- After the DELEs.
    // The server answered +OK to the DELE of `token` (`uidl` as for Deliver,
    // or the UIDL of a message recorded by an earlier session).
    void Deleted(Token token, Ref uidl);
    // Whether the server's QUIT answer would change the records.
    bool NeedsCommit() const { return !deleted_.empty() || pruned_ || digests_dirty_; }
    // QUIT was answered +OK: forgets what the server removed and saves the
    // records (a failed save only leaves entries the next session prunes).
    void Committed();

    // Ends the session's part: drops a message in progress and makes what
    // was delivered durable (its DELE goes out with the next session).
    void Close();

private:
    void Retract();

    MaildirWriter& maildir_;
    UidlLedger& record_;
    UidlLedger& digests_;
    std::unique_ptr<HeaderDigest> digest_;   // of the message in progress
    const char* failed_step_ = "";
    struct Pending {
        Token token;
        bool recorded;   // its UIDL was appended to the record
    };
    std::vector<Pending> pending_;
    std::vector<std::pair<Token, Ref>> deleted_;
    // Recorded digests left by an earlier session: digest -> its record keys.
    std::unordered_map<std::string, std::vector<std::string>> earlier_;
    std::unordered_map<Token, std::string> digest_key_;   // record key by token
    bool pruned_ = false;
    bool digests_dirty_ = false;
};
