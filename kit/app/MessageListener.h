// MessageListener: lets other programs of the same user post messages to a
// running application's looper.
//
// It listens on ApplicationSocketPath(signature), a 0600 socket in the
// user's private runtime directory, on a thread of its own that serves up
// to kMaxConnections connections side by side. Each connection is checked
// first: a peer whose SO_PEERCRED uid is not ours is refused with one line
// on standard error. A connection then carries frames (MessageFrame.h), each
// one message; the bytes are untrusted and go through BMessage::Unflatten.
// A good message is posted to the target (a copy, as PostMessage makes) and
// answered with the posting's status; a damaged frame is answered with
// B_BAD_DATA, logged with one line, and the connection closed.
//
// Bounds, each ending a connection with one line on standard error:
// - a frame must arrive whole within kMessageFrameTimeoutMs of the answer
//   to the one before it (of the connection's start for the first);
// - no connection is held longer than kConnectionLifeMs in all;
// - a peer that does not read its answers (its socket buffer is full) is
//   dropped;
// - with every slot taken, a newcomer takes the place of the connection
//   that has waited longest for its next frame with none of it sent, once
//   that one has waited kIdleGraceMs; until then it waits in the backlog.
//
// Order and memory: each connection has at most one message waiting to be
// posted; messages are posted in the order they arrived whole, and only
// while the target's queue holds fewer than kMaxQueuedMessages (reading
// stops meanwhile). So a flood on some connections holds a report on
// another back by at most one message of each, and what the target's queue
// and the listener hold stays bounded, however fast others send.
#pragma once

#include <kit/support/SupportDefs.h>

#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class BLooper;

class MessageListener {
public:
    static constexpr int kMaxConnections = 8;
    static constexpr int kConnectionLifeMs = 10000;
    static constexpr int kIdleGraceMs = 50;
    static constexpr int32 kMaxQueuedMessages = 8;

    // target is not owned and must outlive Stop().
    MessageListener(const std::string& signature, BLooper* target);
    ~MessageListener(); // Stop()

    // Binds the socket and starts the thread. B_OK; B_BUSY when another
    // program already listens for this signature; B_NOT_ALLOWED when the
    // runtime directory is not private; the errno otherwise.
    status_t Start();
    // Ends the thread (within the wait of one poll) and removes the socket
    // if it is still the one this listener made; open connections are closed.
    void Stop();

    const std::string& Path() const { return fPath; }

private:
    struct Connection;

    void Serve();
    void Accept(int fd);
    // Reads what the connection has sent, up to one whole frame.
    void ReadFrom(Connection* connection);
    // Posts the connection's waiting message and answers it.
    void Post(Connection* connection);
    void Answer(Connection* connection, status_t status);
    // Closes it; a damaged frame is logged and answered with B_BAD_DATA first.
    void Drop(Connection* connection, bool damaged = false);

    std::string fPath;
    BLooper* fTarget;
    int fSocket = -1;
    int fWake[2] = {-1, -1};
    dev_t fDevice = 0;
    ino_t fInode = 0;
    std::thread fThread;
    // The listener's thread only: the open connections, and those whose
    // message is whole, in the order they became so.
    std::vector<std::unique_ptr<Connection>> fConnections;
    std::deque<Connection*> fWaiting;
};
