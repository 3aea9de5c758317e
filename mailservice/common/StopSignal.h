// StopSignal: the service's request to stop, as a flag and a descriptor.
//
// Raise() is called once the service is asked to stop (SIGTERM, SIGINT,
// SIGHUP, a stop of the systemd unit); it may be called from any thread and
// more than once. From then on raised() is true and fd() stays readable, so
// a session can poll it beside its socket and wake at once. The descriptor
// belongs to this object.
//
// kStopped is the one text a piece of work ends with when the request cut
// it short (a session, a password command, a keyring lookup), so that the
// check's log line says it the same way whichever step was running.
#pragma once

#include <atomic>

class StopSignal {
public:
    static constexpr char kStopped[] = "stopped: the service was asked to stop";

    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Raise();
    bool raised() const { return raised_.load(); }
    int fd() const { return fd_; } // readable once raised; -1 if it could not be made

private:
    int fd_ = -1;
    std::atomic<bool> raised_ {false};
};
