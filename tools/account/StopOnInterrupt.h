// StopOnInterrupt: while it lives, SIGINT (Ctrl-C) and SIGTERM raise a
// StopSignal instead of ending the process, so that what the tool is
// running on its behalf (a password_command or client_secret_command and
// its process group, a keyring lookup, a session with a server, a wait for
// the provider) is ended cleanly by the code that runs it, and the
// command can still say "interrupted" and exit with status 1.
//
// Made before anything is started that a stop must reach; one at a time
// (the handler reaches the newest only). The handler only raises the
// signal (async-signal-safe: an atomic store and an eventfd write). The
// stop signal is not owned and must outlive this object; the dispositions
// before it come back when it goes.
#pragma once

#include <csignal>

class StopSignal;

class StopOnInterrupt {
public:
    explicit StopOnInterrupt(StopSignal* stop);
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

private:
    StopSignal* previous_ = nullptr;
    struct sigaction oldInt_ { };
    struct sigaction oldTerm_ { };
};
