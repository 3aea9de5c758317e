// MailServer: accepts connections on the listening socket and serves each
// on a thread of its own.
//
// Every connection's peer uid (SO_PEERCRED) must be the service's own uid;
// any other peer is closed without a reply. A connection carries one
// request at a time: a 12-byte header and its payload, each of which must
// arrive within kRequestTimeoutMs (a stalled client is closed; it never
// blocks anyone else). A frame that fails MailWire's checks closes that
// connection with one log line; the service goes on. At most
// kMaxConnections are served at once; more are closed at once (logged).
//
// Mail sessions are serialised by MailSessions, not here, so count, get and
// set stay quick while a check runs.
#pragma once

#include "RequestHandler.h"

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
    static constexpr size_t kMaxConnections = 32;

    // listen_fd stays owned by the caller; handler must outlive this object.
    MailServer(int listen_fd, RequestHandler& handler);
    ~MailServer();  // ends every connection and joins its thread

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
        std::atomic<bool> done{false};
    };

    void Accept();
    void Serve(Connection* connection);
    void Reap(bool all);

    int listen_fd_;
    RequestHandler& handler_;
    std::list<std::unique_ptr<Connection>> connections_;  // main thread only
    unsigned next_id_ = 1;
};
