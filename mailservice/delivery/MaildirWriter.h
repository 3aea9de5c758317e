// MaildirWriter: delivers messages into a Maildir, one at a time, safely.
//
// A message is written to tmp/<unique> (0600) through a 64 KiB buffer,
// fsynced, then linked into new/ (renamed when the file system has no hard
// links); its tmp/ name is removed by Settle(), which the caller calls once
// it has recorded the delivery, so that the instant between the new/ entry
// and that record holds no slow directory operation. SyncNew() fsyncs new/ so the directory
// entries are durable: only after it may the server's copy be deleted.
// Unique names follow the usual form <sec>.M<usec>P<pid>Q<seq>.<host>.
//
// WriteWhole() does Begin, Write and Commit for a message held whole in
// memory without touching the writer's own message in progress, so several
// threads may call it at once (the small-message writers of Delivery).
// Where the file system allows, its file is created unnamed in tmp/
// (O_TMPFILE) and given its new/ name by one linkat: one directory
// operation instead of three, and nothing is left in tmp/ by a crash.
//
// Every call returns 0 or an errno value. After an error the message in
// progress is gone from tmp/ and nothing is in new/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MaildirWriter {
public:
    explicit MaildirWriter(std::string root);
    ~MaildirWriter(); // Abort() of a message in progress
    MaildirWriter(const MaildirWriter&) = delete;
    MaildirWriter& operator=(const MaildirWriter&) = delete;

    // Creates root (with any missing parent), cur/, new/, tmp/ (0700) where
    // missing; ENOTDIR when one of them is not a directory.
    int Prepare();
    int Begin();                           // a new message in tmp/
    int Write(const char* data, size_t n); // appends to it
    // Flushes, fsyncs, closes and links it into new/ (no directory fsync).
    int Commit();
    void Settle();       // removes the tmp/ name of the last Commit
    void Abort();        // drops the message in progress (and settles)
    int SyncNew() const; // fsync of new/

    // A message written by WriteWhole: its tmp/ name (empty when it was
    // renamed, not linked) and its new/ name.
    struct Linked {
        std::string tmp;
        std::string path;
    };
    // Thread-safe (see above): tmp/, fsync, link into new/. The caller
    // removes the tmp/ name with Settle(linked) once the delivery is
    // recorded.
    int WriteWhole(const char* data, size_t n, Linked* linked) const;
    static void Settle(const Linked& linked);
    const std::string& last_path() const { return last_path_; } // new/ name of the last Commit
    uint64_t message_bytes() const { return message_bytes_; }   // bytes of the message in progress

private:
    int Flush();
    int WriteUnnamed(const char* data, size_t n, Linked* linked) const;
    std::string UniqueName() const;

    std::string root_;
    std::string host_;
    std::vector<char> buf_;
    size_t used_ = 0;
    int fd_ = -1;
    std::string tmp_path_;
    std::string linked_tmp_; // tmp/ name of a committed message, until Settle()
    std::string name_;
    std::string last_path_;
    uint64_t message_bytes_ = 0;
};
