// AccountStore: the service's list of POP accounts, in memory and, when a
// caller asks for it, in <state_dir>/accounts.
//
// Thread-safe: every member locks. The records hold passwords, so the file
// is created 0600 inside directories created 0700, and a file that group or
// others can read is refused at start-up.
//
// File format (little-endian): "VXAC", u32 version 1, u32 count, then count
// 400-byte records in the wire layout of MailWire.h, then a u32 CRC-32 of
// everything before it. A file of any other shape is "damaged".
#pragma once

#include "Result.h"

#include <MailKit.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

class AccountStore {
public:
    static constexpr int32_t kMaxAccounts = 4096;

    // `state_dir` is where the file lives; nothing is touched until Load or
    // a saving Set.
    explicit AccountStore(std::string state_dir);
    ~AccountStore(); // wipes the records

    // Reads the file, if there is one. Fails (with a message that says how
    // to fix it) when the file is readable by group or others, belongs to
    // another user, or is damaged. No file: an empty list.
    Result<int32_t> Load();

    int32_t Count() const;

    // Copies account `index` to *out. Returns 0, or EINVAL for an index out
    // of range (and then *out is untouched).
    int32_t Get(int32_t index, mail_pop_account* out) const;

    // index == Count() appends, index < Count() replaces; anything else is
    // EINVAL. With save, the whole list is written to the file first
    // (temporary file, fsync, rename, directory fsync); if that fails the
    // list is left as it was and the errno value is returned (a failing
    // directory fsync after the rename returns its errno but keeps the
    // change, since the file already holds it). A save that would write
    // what the file already holds (the record at `index` is unchanged, the
    // last save or Load left the file in that state durably, and the file
    // has not been touched since) writes nothing and returns 0. ENOSPC when
    // the list is full. The record must be terminated (MailWire's
    // IsTerminated); callers get it from the decoder, which ensures that.
    int32_t Set(int32_t index, const mail_pop_account& account, bool save);

    // Account 0, if there is one.
    std::optional<mail_pop_account> First() const;

    const std::string& path() const { return path_; }

private:
    // Writes `accounts` to the file. *replaced tells whether the file now
    // holds them (true even when only the final directory fsync failed).
    int32_t Save(const std::vector<mail_pop_account>& accounts, bool* replaced) const;

    // What a stat() of the file shows; any write, replacement or mode
    // change of the file changes it.
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime {};
        timespec ctime {};
        bool operator==(const FileStamp& o) const;
    };
    static FileStamp StampOf(const struct stat& st);
    // Whether the file still holds accounts_ as the last save or Load left it.
    bool FileCurrent() const;

    std::string state_dir_;
    std::string path_;
    mutable std::mutex mutex_;
    std::vector<mail_pop_account> accounts_;
    bool file_current_ = false; // the file holds accounts_, durably, as of stamp_
    FileStamp stamp_;
};
