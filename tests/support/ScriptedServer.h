// ScriptedServer: what the tests' scripted TCP peers on 127.0.0.1 share: the
// listening socket, the accept loop, a thread per connection and the wake
// pipe that stops them all. The peer itself (ScriptedPop3Server,
// ScriptedImapServer) says what a connection gets: `accept` runs on the
// accept loop's thread once per connection, in the order they come, and
// returns the session that then serves the connection's socket on a thread
// of its own; the socket is closed when the session returns. The sessions
// wait through Read and Pause, which give up once the server stops. What
// Read returns is the client's: untrusted bytes, any of them.
// The destructor stops the loop and joins every session, so a peer keeps
// this as its last member: its sessions end before the rest of it goes.
#pragma once

#include <tests/support/LoopbackListener.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
public:
    using Session = std::function<void(int fd)>;
    using Accept = std::function<Session()>;

    explicit ScriptedServer(Accept accept);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return listener_.Port(); }
    int accepted() const { return accepted_.load(); } // connections taken so far
    int finished() const { return finished_.load(); } // sessions returned and their sockets closed

    // The next bytes the client sent on `fd` (at most 4 KiB), waited for;
    // empty when the client closed, the server stops or a read fails.
    std::string Read(int fd) const;
    // Waits `ms` milliseconds: true; false when the server stops first (or
    // poll fails).
    bool Pause(int ms) const;

private:
    void Loop();

    Accept accept_;
    std::atomic<int> accepted_ {0};
    std::atomic<int> finished_ {0};
    LoopbackListener listener_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::thread> sessions_; // started by the loop, joined by the destructor
};
