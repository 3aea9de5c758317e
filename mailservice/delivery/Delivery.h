// Delivery: the one owner of "a message may be deleted from the server only
// once its file and new/ entry are durable and its delivery is recorded".
//
// It holds the MaildirWriter and the two records of an account: the UIDL
// record (UidlLedger) and `digests`, the header digests of messages
// delivered without a usable UIDL. The session streams a message in
// (Begin, Write), then Deliver() puts it in new/ and records it, in this
// order:
//   1. the record and the account's DeliveryJournal are made ready for one
//      append each (PrepareAppend, Prepare),
//   2. the message file is fsynced; its UIDL (or, without one, its header
//      digest key) and its name in new/ are appended to the journal, and
//      only then is it linked into new/ (Commit),
//   3. its UIDL is appended to the record (or, without one, its header
//      digest to `digests`, best effort),
//   4. its tmp/ name is removed (Settle).
// A failure at 1 or 2 leaves nothing in new/ and nothing recorded; a failure
// at 3 retracts the message (its new/ entry is unlinked and new/ fsynced),
// so the server's copy, never deleted, comes once with the next session.
// A service killed between 2 and 3 leaves the journal's line, from which
// the next session records the message (DeliveryJournal::Recover, run by
// MailFetcher) instead of fetching it again. For a digest the journal is
// best effort too.
// Delivered messages wait in a batch; MakeDurable() fsyncs new/ and the
// record once for the whole batch, empties the journal, and only then
// hands their tokens back as deletable. Nothing else hands out a token, so
// a DELE built from them is sound. Close() removes the journal.
//
// After QUIT's +OK (the server has removed what was deleted) Committed()
// forgets the UIDLs and digests of the deleted messages, and of what the
// server no longer lists, and saves both records. Until then they stay, so
// a session broken before it is recognised by the next one.
//
// With writers (the constructor's `writers` > 0), a message of at most
// kPooledBytes is held in memory and steps 2 to 4 run on a WriterPool, so
// the file creations and fsyncs of several messages overlap; step 3 follows
// step 2 on the same thread, as without writers. Deliver() then returns
// once the message is queued, a writer's failure is returned by a later
// Deliver() or by MakeDurable(), and MakeDurable() first waits for the
// writers: a message is handed back only once its writer has recorded it
// and new/ and the record are fsynced after that. Larger messages stream
// to their file as without writers.
//
// Tokens are the caller's names for messages (the session uses its index
// into the listing); Delivery only hands them back. Every int is 0 or an
// errno value. One Delivery serves one session.
#pragma once

#include <mailservice/delivery/DeliveryJournal.h>
#include <mailservice/delivery/HeaderDigest.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/delivery/WriterPool.h>

#include <atomic>
#include <deque>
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

    // Writers for small messages; at most kQueued of them held in memory.
    static constexpr size_t kWriters = 8;
    static constexpr size_t kQueued = 32;
    static constexpr size_t kPooledBytes = 256 * 1024;

    Delivery(MaildirWriter& maildir, UidlLedger& record, UidlLedger& digests, size_t writers = 0);
    ~Delivery(); // Close()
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
    void Abort(); // drops the message in progress
    uint64_t message_bytes() const { return buffering_ ? buffered_bytes_ : maildir_.message_bytes(); }
    // Steps 1 to 4 above for the message in progress; `uidl` is its UIDL in
    // the record, kNoUidl when it has no usable one. On failure nothing of it
    // is in new/ or recorded. With writers it may also return an earlier
    // message's failure; nothing is delivered after one.
    int Deliver(Token token, Ref uidl);
    // After a failure of Deliver or MakeDurable: "cannot write to the
    // Maildir" or "cannot update the delivery record".
    const char* failed_step() const { return failed_step_; }
    // Delivered (or queued) messages not yet durable.
    size_t pending() const { return pending_.size(); }
    // Messages (and their bytes) known to be in new/ and recorded: with
    // writers, counted once their writer is done.
    size_t delivered() const { return delivered_; }
    uint64_t delivered_bytes() const { return delivered_bytes_; }

    // fsync of new/ and of the record for every pending message; on success
    // appends their tokens to *deletable (in delivery order) and clears the
    // batch. On failure the batch stays and nothing is handed back.
    int MakeDurable(std::vector<Token>* deletable);

    // --- After the DELEs.
    // The server answered +OK to the DELE of `token` (`uidl` as for Deliver,
    // or the UIDL of a message recorded by an earlier session).
    void Deleted(Token token, Ref uidl);
    // Whether the server's QUIT answer would change the records.
    bool NeedsCommit() const { return deleted_count_ > 0 || pruned_ || digests_dirty_; }
    // QUIT was answered +OK: forgets what the server removed and saves the
    // records (a failed save only leaves entries the next session prunes).
    void Committed();

    // Ends the session's part: drops a message in progress and makes what
    // was delivered durable (its DELE goes out with the next session).
    void Close();

private:
    // A message queued for a writer; written by that writer only, read
    // after WriterPool::Drain().
    struct Job {
        std::string text;
        std::string record_line; // "" when it has no UIDL
        std::string digest_line; // "" when no digest is recorded
        int rc = 0;
        const char* step = "";
        bool digest_written = false;
    };
    struct Pending {
        Token token;
        Ref uidl; // kNoUidl when it has none
        std::string digest_key;
        Job* job; // nullptr: delivered on this thread
        uint64_t bytes;
    };
    void Retract();
    void RunJob(Job* job);
    // Step 2's journal line for a message of `size` bytes named `name` in
    // new/, recorded by `uidl` or else by `digest_key` (both "": none). 0
    // or an errno value; always 0 for a digest (best effort). Thread-safe.
    int Announce(std::string_view uidl, std::string_view digest_key, uint64_t size, const std::string& name) const;
    int Prepare(Ref uidl, std::string* digest_key);
    // Waits for the writers and takes in their results: the first failure,
    // or 0. Failed messages leave the batch.
    int Collect();

    MaildirWriter& maildir_;
    UidlLedger& record_;
    UidlLedger& digests_;
    DeliveryJournal journal_;              // beside record_
    std::unique_ptr<HeaderDigest> digest_; // of the message in progress
    const char* failed_step_ = "";
    std::vector<Pending> pending_;
    // With writers: the message in progress while it is small enough.
    const size_t writers_;
    bool buffering_ = false;
    std::string buffer_;
    uint64_t buffered_bytes_ = 0;
    std::deque<Job> jobs_; // stable addresses for the writers
    std::atomic<bool> job_failed_ {false};
    std::unique_ptr<WriterPool> pool_;
    // DELE answered +OK: the UIDLs to take out of the record, and the
    // messages whose header digest goes. 4 bytes a message, in chunks (a
    // listing may hold a million of them).
    std::deque<Ref> deleted_uidls_;
    std::deque<uint32_t> deleted_digests_;
    size_t deleted_count_ = 0;
    // Recorded digests left by an earlier session: digest -> its record keys.
    std::unordered_map<std::string, std::vector<std::string>> earlier_;
    std::unordered_map<Token, std::string> digest_key_; // record key by token
    size_t delivered_ = 0;
    uint64_t delivered_bytes_ = 0;
    bool pruned_ = false;
    bool digests_dirty_ = false;
};
