// MailServer: accepts connections on the listening socket and serves each
// on a thread of its own.
//
// Every connection's peer uid (SO_PEERCRED) must be the service's own uid;
// any other peer is closed without a reply. A connection carries one
// request at a time: a 12-byte header and its payload, each of which must
// arrive within kRequestTimeoutMs (a stalled client is closed; it never
// blocks anyone else). A frame that fails MailWire's checks closes that
// connection with one log line; the service goes on.
//
// At most kMaxConnections are open at once. When they all are and another
// client knocks, the connection that has waited longest for a request
// (with none of it pending) is closed to make room, once it has waited
// kIdleGraceMs; until then the newcomer waits in the backlog. So idle
// connections (a same-user process can open any number) never keep a real
// client out: it is served as soon as the idlest slot has been idle that
// long. A connection whose request is being handled is never closed.
//
// Mail sessions are serialised by MailSessions, not here, so count, get and
// set stay quick while a check runs.
#pragma once

#include <mailservice/server/RequestHandler.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class MailServer {
public:
    static constexpr int kRequestTimeoutMs = 30000;
    static constexpr int kReplyTimeoutMs = 30000;
    static constexpr size_t kMaxConnections = 64;
    static constexpr int kIdleGraceMs = 50;

    // listen_fd stays owned by the caller; handler must outlive this object.
    MailServer(int listen_fd, RequestHandler& handler);
    ~MailServer(); // ends every connection and joins its thread

    // Serves until stop_fd (a signalfd or a pipe) becomes readable, then
    // calls `stopping` (which ends a running mail session within seconds),
    // stops accepting, wakes every idle connection and waits for the
    // connection threads. Returns 0, or an errno value if polling itself
    // failed.
    int Run(int stop_fd, const std::function<void()>& stopping = {});

private:
    // The thread closes fd when it is done; `lock` keeps Reap's shutdown()
    // from hitting a descriptor number that was closed and reused.
    struct Connection {
        std::mutex lock;
        int fd = -1;
        unsigned id = 0;
        std::thread thread;
        std::atomic<bool> done {false};
        // Steady-clock milliseconds at which it began waiting for a
        // request; -1 while one is handled.
        std::atomic<int64_t> waiting_since_ms {-1};
        bool evicted = false; // main thread only
    };

    void Accept();
    void Serve(Connection* connection);
    void Reap(bool all);
    size_t OpenConnections() const;
    // With every slot taken: closes the idlest connection and returns 0, or
    // returns how many milliseconds to wait before one may be closed.
    int MakeRoom();

    int listen_fd_;
    int wake_[2] = {-1, -1}; // a connection thread ending wakes Run
    RequestHandler& handler_;
    std::list<std::unique_ptr<Connection>> connections_; // main thread only
    unsigned next_id_ = 1;
};
