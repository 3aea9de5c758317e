// DeliveryJournal: closes the gap between a message's link into new/ and
// its record line, for a service killed in that instant.
//
// Before a message is linked into new/, one line naming it is appended to
// the account's journal, beside its UIDL record ("<sha>.journal", 0600):
//   "u <size> <uidl> <name>"  recorded by its UIDL, or
//   "d <size> <key> <name>"   recorded by its header digest,
// with <name> its file name in new/ and <size> its length in bytes. A
// plain write(2), no fsync: what a killed process wrote is in the page
// cache. Once the batch's record lines are durable (before its DELEs go
// out) the journal is emptied, and the session removes it when it ends, so
// it holds at most one batch and no file is left behind by a clean session.
//
// Recover(), run by the next session right after it opened both records
// (it holds their lock), reads what a killed session left: an intent whose
// key is not recorded, and whose file is in new/ with that size (or in
// cur/ as "<name>:2,<flags>", moved there by a mail reader), was delivered
// and is recorded now; one whose file is nowhere was never delivered and
// is dropped (the server's copy, never deleted, is fetched again). A file
// of another size under the name is not taken for the message. Then the
// journal is removed.
//
// Power loss is not covered: neither the journal nor the record line is
// synced before the batch's fsync. Every int is 0 or an errno value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class UidlLedger;

class DeliveryJournal {
public:
    enum class Kind : char { kUidl = 'u', kDigest = 'd' };

    // The journal of the account whose UIDL record is at record_path.
    explicit DeliveryJournal(const std::string& record_path);
    ~DeliveryJournal(); // closes; the file stays (see Remove)
    DeliveryJournal(const DeliveryJournal&) = delete;
    DeliveryJournal& operator=(const DeliveryJournal&) = delete;

    const std::string& path() const { return path_; }

    // One intent, for Write. `key` is the UIDL or digest key (no spaces),
    // `name` the message's file name in new/.
    static std::string Line(Kind kind, std::string_view key, uint64_t size, std::string_view name);
    // Opens the journal for appending, creating it (owner thread; a no-op
    // once open).
    int Prepare();
    // Appends one line with a single write(2); calls may run at once on
    // several threads, beside nothing else of this object. EBADF before
    // Prepare.
    int Write(std::string_view line) const;
    // Empties the journal: every line in it is covered by a durable record
    // line or names a file that is not in new/. Call with no Write running.
    int Clear();
    // Closes and removes the journal (the same condition as Clear).
    int Remove();

    // See above. `maildir` is the Maildir's root. On failure the journal
    // stays for the next session to try again; the caller must not fetch.
    int Recover(const std::string& maildir, UidlLedger& record, UidlLedger& digests);
    // Intents recorded by the last Recover.
    size_t recovered() const { return recovered_; }

private:
    std::string path_;
    std::atomic<int> fd_ {-1}; // read by the writers, set with none running
    size_t recovered_ = 0;
};
