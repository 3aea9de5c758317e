// AccountStore: the service's list of POP accounts, in memory and, when a
// caller asks for it, in <state_dir>/accounts.
//
// The list in memory is what counts: a Set takes effect at once, and the
// next check or send uses it. The file is a copy for the next start,
// written in the background by an AccountSaver: within moments of a saving
// Set (see AccountSaver for when), and at once when the store is stopped or
// destroyed. A crash or power loss in that moment leaves the file holding
// the list of an earlier save.
//
// Thread-safe: every member locks. The records hold passwords, so the file
// is created 0600 inside directories created 0700, and a file that group or
// others can read is refused at start-up.
//
// File format (little-endian): "VXAC", u32 version 1, u32 count, then count
// 400-byte records in the wire layout of MailWire.h, then a u32 CRC-32 of
// everything before it. A file of any other shape is "damaged".
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/server/AccountSaver.h>

#include <kit/mailwire/AccountRecord.h>
#include <kit/mailwire/MailDefs.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AccountStore {
public:
    static constexpr int32_t kMaxAccounts = 4096;

    // `state_dir` is where the file lives; nothing is touched until Load or
    // a saving Set.
    explicit AccountStore(std::string state_dir);
    ~AccountStore(); // Stop(); the records wipe themselves

    // Reads the file, if there is one. Fails (with a message that says how
    // to fix it) when the file is readable by group or others, belongs to
    // another user, or is damaged. No file: an empty list.
    Result<int32_t> Load();

    int32_t Count() const;

    // Copies account `index` to *out. Returns 0, or EINVAL for an index out
    // of range (and then *out is untouched).
    int32_t Get(int32_t index, mail_pop_account* out) const;

    // index == Count() appends, index < Count() replaces; anything else is
    // EINVAL, and ENOSPC when the list is full; then nothing changes.
    // Otherwise the list in memory is changed and 0 returned. With save the
    // whole list is also handed to the saver, to be written to the file
    // shortly (a failed write is logged, never returned; the next saving
    // Set tries again). A save that would write what the file already holds
    // or is about to hold (nothing changed since the last save or Load, and
    // the file has not been touched since) writes nothing. The record must
    // be terminated (MailWire's IsTerminated); callers get it from the
    // decoder, which ensures that.
    int32_t Set(int32_t index, const mail_pop_account& account, bool save);

    // Writes a pending save now and waits for it, at most `limit`. Returns
    // 0 when the file holds the list of the last saving Set (or none came),
    // ETIMEDOUT when the limit passed first, or the errno value of the
    // write, which failed (and was logged).
    int32_t Flush(std::chrono::milliseconds limit);

    // For the end of the service: Flush, then ends the saver's thread. The
    // limit bounds the wait; past it the file may keep an earlier list (that
    // is logged) and the write finishes on its own if it can. Returns as
    // Flush does.
    int32_t Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(AccountSaver::kStopLimitMs));

    const std::string& path() const { return path_; }

private:
    static std::vector<uint8_t> Encode(const std::vector<AccountRecord>& accounts);

    std::string state_dir_;
    std::string path_;
    mutable std::mutex mutex_;
    std::vector<AccountRecord> accounts_;
    uint64_t version_ = 0; // counts the changes of accounts_
    AccountSaver saver_;
};
