/*
 * Dials a server connection ahead of need on one worker thread and holds at most one outcome for a
 * later caller. Start queues a target, Run dials it with the mutex released and stores the
 * outcome, and Take waits for it and passes the socket, with the duty to close it, to the caller.
 * The slot's fields are shared under mutex_; id_ changes whenever the slot is emptied, which tells
 * Run and Take that what they were working on is gone. After Stop, Start does nothing.
 */
#include "Preconnector.h"

#include "TlsStream.h"

#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

bool Preconnector::Kept(Clock::time_point done_at)
{
    return Clock::now() - done_at < std::chrono::seconds(kKeepSeconds);
}

Preconnector::~Preconnector()
{
    // Must come before the join: Run leaves its loop only once stop_ is set.
    Stop();
    if (thread_.joinable())
        thread_.join();
}

void Preconnector::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        ClearLocked();
    }
    halt_.Raise();
}

void Preconnector::ClearLocked()
{
    // While a dial is under way its descriptor is still local to Run, which closes it itself when
    // id_ no longer matches.
    if (phase_ == Phase::kDone && result_.fd >= 0)
        ::close(result_.fd);
    result_ = Taken {};
    phase_ = Phase::kEmpty;
    ++id_; // an attempt under way no longer belongs to the slot
    changed_.notify_all();
}

void Preconnector::Start(const std::string& host, uint16_t port, int timeout_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_)
        return;
    if (host_ == host && port_ == port) {
        // The connection this would make is already under way or held.
        if (phase_ == Phase::kQueued || phase_ == Phase::kDialing)
            return;
        if (phase_ == Phase::kDone && result_.status == 0 && Kept(done_at_))
            return;
    }
    ClearLocked();
    host_ = host;
    port_ = port;
    timeout_s_ = timeout_s;
    // The notify in ClearLocked above also wakes the worker for this: it cannot proceed until the
    // lock is released, and by then sees kQueued.
    phase_ = Phase::kQueued;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            phase_ = Phase::kEmpty; // no thread: every check connects itself
        }
    }
}

void Preconnector::Cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ClearLocked();
}

void Preconnector::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (phase_ == Phase::kQueued) {
            // Copies, because Start may replace the target while the lock is released for the
            // dial.
            const uint64_t id = id_;
            const std::string host = host_;
            const uint16_t port = port_;
            const int timeout_s = timeout_s_;
            phase_ = Phase::kDialing;
            dialing_ = true;
            lock.unlock();
            Taken result;
            Result<int> dialed = TlsStream::Dial(host, port, timeout_s, halt_.fd());
            result.status = dialed.status();
            if (dialed.ok())
                result.fd = dialed.value();
            else
                result.error = dialed.message();
            lock.lock();
            dialing_ = false;
            if (id_ == id && phase_ == Phase::kDialing && !stop_) {
                result_ = std::move(result);
                phase_ = Phase::kDone;
                done_at_ = Clock::now();
                changed_.notify_all();
            } else if (result.fd >= 0) {
                ::close(result.fd);
            }
            // Look at the phase again before waiting: a Start during the dial has already
            // notified, and that wake-up would be missed.
            continue;
        }
        if (phase_ == Phase::kDone && result_.fd >= 0) {
            changed_.wait_until(lock, done_at_ + std::chrono::seconds(kKeepSeconds));
            if (phase_ == Phase::kDone && result_.fd >= 0 && !Kept(done_at_))
                ClearLocked(); // nobody came for it: don't hold the server's slot
            continue;
        }
        changed_.wait(lock);
    }
}

std::optional<Preconnector::Taken> Preconnector::Take(const std::string& host, uint16_t port)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ == Phase::kEmpty || host_ != host || port_ != port)
        return std::nullopt;
    if (phase_ == Phase::kQueued && dialing_) {
        // Queued behind an older attempt that has not ended: the caller is
        // quicker on its own.
        ClearLocked();
        return std::nullopt;
    }
    const uint64_t id = id_;
    changed_.wait(lock, [&] { return stop_ || id_ != id || phase_ == Phase::kDone; });
    // A Start, Cancel, Stop or other Take emptied the slot during the wait, so whatever it holds
    // now is not this caller's.
    if (id_ != id || phase_ != Phase::kDone)
        return std::nullopt;
    Taken taken = std::move(result_);
    const Clock::time_point done_at = done_at_;
    result_ = Taken {};
    phase_ = Phase::kEmpty;
    ++id_;
    lock.unlock();

    if (taken.status != 0) {
        // A failure this recent is the answer itself; an older one counts as nothing held.
        if (Clock::now() - done_at <= std::chrono::milliseconds(kFreshFailureMs))
            return taken;
        return std::nullopt;
    }
    bool usable = Kept(done_at);
    if (usable) {
        // A server that has closed the connection meanwhile shows end of
        // stream (or an error) at once; data waiting (a plaintext greeting)
        // is left for the session to read.
        char byte;
        ssize_t n = ::recv(taken.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // For example, n == 0 (closed) and -1 with ECONNRESET are unusable, while -1 with EAGAIN
        // is an open connection with nothing to read yet.
        usable = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    if (!usable) {
        ::close(taken.fd);
        return std::nullopt;
    }
    return taken;
}
