// Preconnector: makes the TCP connection for the next POP3 check ahead of
// time, on a thread of its own.
//
// In a poll cycle, installing account 0 is followed at once by a check of
// that account, and most of an empty check is the server starting up for
// the new connection (Dovecot forks a login process per connection).
// Connecting as soon as the account is installed lets that start-up overlap
// with saving the account list, the client's own work and the check's
// preparations.
//
// Only the TCP connection is made ahead: nothing is sent on it, and TLS,
// the certificate check and the login all happen in the check that takes
// it, exactly as on a connection of its own. A connection is only handed to
// a check for the same host and port. At most one is held: a Start() for
// another server, Cancel(), and kKeepSeconds without a taker all close the
// one not taken.
//
// Thread-safe. The thread starts with the first Start(); the destructor
// waits for a connection attempt in progress (bounded by its timeout).
#pragma once

#include "StopSignal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class Preconnector {
public:
    static constexpr int kKeepSeconds = 5;
    // A failed attempt that ended this recently stands as the check's own
    // result; an older failure is worth another try.
    static constexpr int kFreshFailureMs = 2000;

    Preconnector() = default;
    ~Preconnector();
    Preconnector(const Preconnector&) = delete;
    Preconnector& operator=(const Preconnector&) = delete;

    // Starts connecting to host:port (a name or an IP literal) with the
    // connect timeout of a check, unless a connection to it is already
    // under way or held. Returns at once.
    void Start(const std::string& host, uint16_t port, int timeout_s);

    // Drops what Start began; a connection made for it is closed.
    void Cancel();
    // For good (the service is stopping): as Cancel, an attempt under way
    // ends at once, a Take waiting for it returns, and Start does nothing.
    void Stop();

    struct Taken {
        int status = 0;    // 0, or B_MAIL_UNKNOWN_HOST as TlsStream::Connect gives it
        int fd = -1;       // with status 0: the connected socket, now the caller's
        std::string error; // why it failed
    };
    // The outcome of the connection started for host:port, waiting for the
    // attempt if it is under way. nullopt when there is none to take (none
    // started for it, still queued behind an older attempt, kept too long,
    // closed by the server, or failed long enough ago); the caller then
    // connects itself.
    std::optional<Taken> Take(const std::string& host, uint16_t port);

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { kEmpty, kQueued, kDialing, kDone };

    void Run();
    // Whether a connection made at done_at may still be handed over.
    static bool Kept(Clock::time_point done_at);
    void ClearLocked(); // closes a held connection and empties the slot

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool stop_ = false;
    bool dialing_ = false; // the thread is in an attempt (maybe one no longer wanted)

    // The one connection the next check may take.
    uint64_t id_ = 0; // which Start() the slot belongs to
    Phase phase_ = Phase::kEmpty;
    std::string host_;
    uint16_t port_ = 0;
    int timeout_s_ = 0;
    Taken result_;
    Clock::time_point done_at_ {};
    StopSignal halt_; // ends a Dial under way
};
