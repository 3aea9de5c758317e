// UidlLedger: the per-account record of messages already delivered.
//
// One file per account under the state directory, named from a SHA-256 of
// "user@host:port", mode 0600: a header line, then one UIDL per line. A UIDL
// in it has been delivered durably; in delete mode it may still be on the
// server (its DELE was not committed by QUIT), in keep mode it stays there.
// Either way it is never fetched again. Entries the server no longer lists
// are pruned.
//
// Append() adds a UIDL to the file at once (one write(2) to an O_APPEND
// descriptor that PrepareAppend() opened before the message was linked),
// right after its message is linked into new/; the instant between those
// two calls is covered by the DeliveryJournal beside the record;
// Sync() makes the appended lines durable (done before any DELE is sent).
// Save() rewrites the whole record compactly: temporary file, fsync, rename
// over the old one, fsync of the directory, so a crash leaves the old or the
// new record, never a torn one. A last line without its newline (a write cut
// by power loss or a full disk) is ignored, and the record is written afresh
// before the next append so that no UIDL runs into it.
//
// A lock file next to the record (flock) keeps two sessions of one account
// from running at once. Every call returns 0 or an errno value.
//
// The ledger also takes in the server's listing (Listed), so that each UIDL
// is held in memory once, recorded or not: a session refers to a listed
// message's UIDL by its Ref. Lookups are constant time on average and
// RetainListed and Save are linear, so a mailbox of a million messages
// costs a few tens of megabytes and no step grows faster than its size.
#pragma once

#include <mailservice/delivery/UidlSet.h>

#include <string>
#include <string_view>

class UidlLedger {
public:
    UidlLedger(std::string state_dir, const std::string& account_key);
    ~UidlLedger();
    UidlLedger(const UidlLedger&) = delete;
    UidlLedger& operator=(const UidlLedger&) = delete;

    // Creates the state directory and its missing parents (0700), takes
    // the account's lock (EWOULDBLOCK when another session holds it) and
    // reads the record (a missing record is an empty one).
    int Open();
    bool Contains(std::string_view uidl) const;
    // Makes the record ready for Append (creating or rewriting it as
    // needed), so that Append itself is one write. Returns 0 or an errno.
    int PrepareAppend();
    int Append(std::string_view uidl); // records it durably-soon; see above
    int Sync();                        // fdatasync of appended lines
    void Remove(std::string_view uidl);
    size_t size() const { return recorded_; } // UIDLs recorded
    int Save();
    const std::string& path() const { return path_; }

    // The server's listing. BeginListing forgets an earlier one; Listed
    // takes one UIDL (Valid() already checked) and returns its Ref
    // (UidlSet::kNone when it cannot be stored); ListedOnce tells whether
    // no other message was listed with it. RetainListed then forgets every
    // recorded UIDL the server did not list, returning whether there was
    // any.
    using Ref = UidlSet::Ref;
    void BeginListing();
    Ref Listed(std::string_view uidl);
    bool ListedOnce(Ref ref) const { return (uidls_.Flags(ref) & kShared) == 0; }
    bool RetainListed();
    std::string_view Uidl(Ref ref) const { return uidls_.At(ref); }
    bool Recorded(Ref ref) const { return (uidls_.Flags(ref) & kRecorded) != 0; }
    // Calls f(uidl) for every recorded UIDL.
    template<class F> void ForEachRecorded(F f) const
    {
        uidls_.ForEach([&](Ref ref) {
            if (Recorded(ref))
                f(uidls_.At(ref));
        });
    }
    int Append(Ref ref);
    void Remove(Ref ref);

    // Append in two halves, for writers on other threads. WriteLine writes
    // one line ("uidl\n", from Line) with a single write(2) to the
    // descriptor PrepareAppend opened; calls of it may run at once on
    // several threads, and beside nothing else of this object. Written then
    // marks the UIDL recorded (on the owning thread), or WriteFailed, after
    // a failed WriteLine, makes the next PrepareAppend check the record's
    // end again.
    static std::string Line(std::string_view uidl) { return std::string(uidl) + "\n"; }
    int WriteLine(std::string_view line) const;
    void Written(Ref ref) { SetFlag(ref, kRecorded, true); }
    int Written(std::string_view uidl); // ENOMEM when it cannot be held
    void WriteFailed();

    // True when `uidl` is a UIDL as POP3 allows it (1..70 printable ASCII
    // characters, 0x21..0x7E); only such ones are kept.
    static bool Valid(std::string_view uidl);

private:
    static constexpr uint8_t kRecorded = 1;
    static constexpr uint8_t kListed = 2;
    static constexpr uint8_t kShared = 4; // listed for more than one message
    void SetFlag(Ref ref, uint8_t flag, bool on);

    std::string dir_;
    std::string path_;
    int lock_fd_ = -1;
    int append_fd_ = -1;
    UidlSet uidls_; // recorded and listed UIDLs
    size_t recorded_ = 0;
};
