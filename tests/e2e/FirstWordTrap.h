// FirstWordTrap: a server address on 127.0.0.1 that does something the
// moment a client first speaks to it (its first byte: for a check, the TLS
// hello), then closes. A connection that says nothing within 10 s (one
// made ahead, when an account is installed) is closed and the next one
// waited for. `action` runs on the trap's own thread, once at the most;
// the destructor stops that thread.
#pragma once

#include <tests/support/LoopbackListener.h>

#include <functional>
#include <string>
#include <thread>

class FirstWordTrap {
public:
    explicit FirstWordTrap(std::function<void()> action);
    ~FirstWordTrap();
    FirstWordTrap(const FirstWordTrap&) = delete;
    FirstWordTrap& operator=(const FirstWordTrap&) = delete;

    // "127.0.0.1:PORT", as an account's host.
    std::string Host() const { return "127.0.0.1:" + std::to_string(fListener.Port()); }

private:
    std::function<void()> fAction;
    LoopbackListener fListener;
    std::thread fThread;
};
