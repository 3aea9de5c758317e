// AccountSaver: writes the account list to its file in the background, so
// that installing an account never waits for the disk.
//
// One thread of its own (started by the first Submit) does every write, one
// at a time, always of the newest list it was handed: lists handed over
// while one waits or is written replace the waiting one, so a burst of
// saves writes the file a few times at most, and never an older list after
// a newer one. A list is written once no newer one has come for kQuietMs,
// and at the latest kMaxDelayMs after the oldest one not yet written; Flush
// and Stop write at once. Each write is durable: a fresh temporary file
// (0600), fsync, rename over the file, fsync of the directory; whatever
// fails, no temporary file is left.
//
// A failed write logs one line (path, errno text, what to do) and is not
// repeated: the next Submit tries again. The first write that succeeds
// after a failure logs that too.
//
// Lists are numbered by the caller (versions, increasing); they hold
// passwords, and their records wipe themselves once written or replaced.
// Thread-safe.
#pragma once

#include <kit/mailwire/AccountRecord.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

class AccountSaver {
public:
    static constexpr int kQuietMs = 50;
    static constexpr int kMaxDelayMs = 500;
    static constexpr int kStopLimitMs = 5000;

    // The file's bytes for a list.
    using Encoder = std::vector<uint8_t> (*)(const std::vector<AccountRecord>&);

    // The file is `path`, in `state_dir` (made 0700 when missing).
    AccountSaver(std::string state_dir, std::string path, Encoder encode);
    ~AccountSaver(); // Stop(kStopLimitMs)
    AccountSaver(const AccountSaver&) = delete;
    AccountSaver& operator=(const AccountSaver&) = delete;

    // The file holds list `version`, durably, as `st` (a stat of it) shows.
    void Adopt(uint64_t version, const struct stat& st);

    // Whether list `version` needs no write: it waits or is being written,
    // or the file holds it durably and has not been touched since.
    bool Covers(uint64_t version) const;

    // Hands over list `version` (newer than any handed over before) to be
    // written; it replaces a list still waiting.
    void Submit(std::vector<AccountRecord> accounts, uint64_t version);

    // Writes the waiting list now and waits until nothing waits or is being
    // written, at most `limit`. Returns 0 when the last write succeeded (or
    // none was needed), ETIMEDOUT when the limit passed first, or the errno
    // value of the last write, which failed.
    int32_t Flush(std::chrono::milliseconds limit);

    // Flush, then ends the thread (a later Submit starts it again). When
    // the limit passes first, logs that the file keeps an earlier list and
    // leaves the write to finish on its own (it no longer holds up the
    // caller; the thread keeps what it needs alive). Returns as Flush does.
    int32_t Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(kStopLimitMs));

private:
    struct Shared;
    static void Run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_; // owned by whoever calls Submit or Stop (under Shared's lock)
};
