/*
 * Writes the account list to its file on a background thread, so that submitting a list does not
 * wait for the disk. Submit replaces the one queued list and starts the thread if none runs; Run
 * waits for a quiet spell, then encodes and writes outside the lock. Versions and a file stamp let
 * Covers tell whether a given list is queued, being written or still on disk unchanged. Flush cuts
 * the delay short, and Stop lets the thread write what is queued before it ends.
 */
#include <mailservice/server/AccountSaver.h>

#include <mailservice/common/Log.h>

#include <kit/mailwire/MailWire.h>
#include <kit/support/PosixFile.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// What a stat() of the file shows; any write, replacement or mode change of
// the file changes it.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime {};
    timespec ctime {};

    static FileStamp Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    bool operator==(const FileStamp& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

} // namespace

// Owned jointly by the saver and its thread, so a thread that outlives the saver still has valid
// state. The const members are read without the lock; the rest is guarded by mutex.
struct AccountSaver::Shared {
    const std::string state_dir;
    const std::string path;
    const Encoder encode;

    std::mutex mutex;
    std::condition_variable wake; // the thread waits on it
    std::condition_variable done; // Flush and Stop wait on it

    // The list waiting to be written.
    bool has_queued = false;
    std::vector<AccountRecord> queued;
    uint64_t queued_version = 0;
    Clock::time_point first_queued;
    Clock::time_point last_queued;

    bool writing = false;
    uint64_t writing_version = 0;

    // The file holds list durable_version, durably, as of stamp.
    bool durable = false;
    uint64_t durable_version = 0;
    FileStamp stamp;

    int32_t last_error = 0; // of the last write
    bool flush_now = false;
    bool stop = false;
    bool running = false; // the thread has not yet ended

    Shared(std::string dir, std::string file, Encoder encoder)
        : state_dir(std::move(dir)), path(std::move(file)), encode(encoder)
    {
    }
    bool Idle() const { return !has_queued && !writing; }
};

AccountSaver::AccountSaver(std::string state_dir, std::string path, Encoder encode)
    : shared_(std::make_shared<Shared>(std::move(state_dir), std::move(path), encode))
{
}

AccountSaver::~AccountSaver()
{
    Stop();
}

// Takes the caller's word that st describes a file holding this version; nothing is read or
// checked here.
void AccountSaver::Adopt(uint64_t version, const struct stat& st)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->durable = true;
    shared_->durable_version = version;
    shared_->stamp = FileStamp::Of(st);
}

bool AccountSaver::Covers(uint64_t version) const
{
    Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if ((s.has_queued && s.queued_version == version) || (s.writing && s.writing_version == version))
        return true;
    if (!s.durable || s.durable_version != version)
        return false;
    struct stat st { };
    // lstat, so that a symbolic link put in the file's place does not count, even if it leads to
    // an identical file.
    return lstat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileStamp::Of(st) == s.stamp;
}

void AccountSaver::Submit(std::vector<AccountRecord> accounts, uint64_t version)
{
    Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    const Clock::time_point now = Clock::now();
    // Kept when a newer list replaces a waiting one, so that steady submissions cannot push the
    // write back beyond kMaxDelayMs.
    if (!s.has_queued)
        s.first_queued = now;
    s.last_queued = now;
    s.queued = std::move(accounts); // the list it replaces is wiped
    s.queued_version = version;
    s.has_queued = true;
    // A running thread writes it, also one that is stopping (it writes what
    // waits before it ends).
    if (!s.running) {
        // A thread that has ended needs no lock to finish returning.
        if (thread_.joinable())
            thread_.join();
        // Set here under the lock, not by the thread itself, so that a second Submit cannot start
        // another thread before this one gets going.
        s.running = true;
        s.stop = false;
        thread_ = std::thread(Run, shared_);
    }
    s.wake.notify_one();
}

int32_t AccountSaver::Flush(std::chrono::milliseconds limit)
{
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.has_queued) {
        // Stays set until the queue is found empty, so a list submitted during the flush is
        // written without delay too.
        s.flush_now = true;
        s.wake.notify_one();
    }
    if (!s.done.wait_for(lock, limit, [&s] { return s.Idle(); }))
        return ETIMEDOUT;
    // With nothing queued or being written this is the result of an earlier write, or 0 if there
    // was none.
    return s.last_error;
}

int32_t AccountSaver::Stop(std::chrono::milliseconds limit)
{
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!thread_.joinable()) // never started, or left to finish before
        return s.Idle() ? s.last_error : ETIMEDOUT;
    s.stop = true;
    s.wake.notify_one();
    const bool ended = s.done.wait_for(lock, limit, [&s] { return !s.running; });
    // Moved out under the lock: a later Submit or Stop then finds thread_ not joinable, whether
    // this one is joined or detached below.
    std::thread thread = std::move(thread_);
    const int32_t status = s.last_error;
    lock.unlock();
    if (ended) {
        thread.join();
        return status;
    }
    // The thread goes on with its own reference to the shared state. Until it ends, running stays
    // true, so a new Submit hands its list to it and starts no second writer.
    thread.detach();
    Log::Line("the account list was not saved within %lld ms of the stop (the disk does not answer): %s may keep "
              "an earlier list; the next poll cycle installs the accounts again",
              static_cast<long long>(limit.count()), Log::Printable(s.path).c_str());
    return ETIMEDOUT;
}

void AccountSaver::Run(const std::shared_ptr<Shared>& shared)
{
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (true) {
        // The queue is looked at before stop, so a list that waits when the stop comes is still
        // written.
        if (!s.has_queued) {
            s.flush_now = false;
            if (s.stop)
                break;
            s.wake.wait(lock);
            continue;
        }
        if (!s.flush_now && !s.stop) {
            // Each Submit moves the first time on, while the second stays fixed from the first
            // unsaved list; the earlier one counts. After the wait the loop works it out afresh,
            // since a Submit may have changed it.
            const Clock::time_point due = std::min(s.last_queued + std::chrono::milliseconds(kQuietMs),
                                                   s.first_queued + std::chrono::milliseconds(kMaxDelayMs));
            if (Clock::now() < due) {
                s.wake.wait_until(lock, due);
                continue;
            }
        }
        std::vector<AccountRecord> accounts;
        accounts.swap(s.queued);
        s.has_queued = false;
        s.writing = true;
        // Lets Covers answer for this list while the lock is released; a newer one can be queued
        // meanwhile.
        s.writing_version = s.queued_version;
        const bool was_failing = s.last_error != 0;
        lock.unlock();

        std::vector<uint8_t> bytes = s.encode(accounts);
        accounts.clear(); // wiped: the bytes are all that is needed now
        posix_file::ReplaceResult result;
        result.error = posix_file::MakeDirectories(s.state_dir, 0700);
        if (result.error == 0)
            result = posix_file::ReplaceFile(s.path, bytes.data(), bytes.size(), 0600);
        mailwire::Wipe(bytes); // the records' encodings: a byte buffer
        struct stat st { };
        // A failed directory sync leaves no stamp, so Covers denies this version and it can be
        // submitted again.
        const bool stamped = result.replaced && result.error == 0 && stat(s.path.c_str(), &st) == 0;

        // Logged before Flush returns, so a caller that waited sees the line.
        const std::string path = Log::Printable(s.path);
        if (result.error != 0 && !result.replaced)
            Log::Line("cannot save the account list to %s: %s. The installed accounts are in use all the same; "
                      "the next install tries again. To fix it, make %s a directory this user can write to, with "
                      "free space, and %s a regular file or nothing",
                      path.c_str(), std::strerror(result.error), Log::Printable(s.state_dir).c_str(), path.c_str());
        else if (result.error != 0)
            Log::Line("saved the account list to %s, but the directory sync failed: %s. A crash now may bring "
                      "back the previous list; the next install tries again",
                      path.c_str(), std::strerror(result.error));
        else if (was_failing)
            Log::Line("saved the account list to %s again", path.c_str());

        lock.lock();
        s.writing = false;
        // The old stamp describes a file that is gone. If the write failed before replacing it,
        // the earlier durable version still stands.
        if (result.replaced)
            s.durable = false;
        if (stamped) {
            s.durable = true;
            s.durable_version = s.writing_version;
            s.stamp = FileStamp::Of(st);
        }
        s.last_error = result.error;
        s.done.notify_all();
    }
    // The lock has been held since the queue was found empty, so a Submit either was seen by the
    // loop or finds running false and starts a new thread; no list falls between.
    s.running = false;
    s.done.notify_all();
}
