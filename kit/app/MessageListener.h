// MessageListener: lets other programs of the same user post messages to a
// running application's looper.
//
// It listens on ApplicationSocketPath(signature), a 0600 socket in the
// user's private runtime directory, on a thread of its own. Each connection
// is checked first: a peer whose SO_PEERCRED uid is not ours is refused
// with one line on standard error. A connection then carries frames
// (MessageFrame.h), each one message, read with a deadline and a size cap;
// the bytes are untrusted and go through BMessage::Unflatten. A good message
// is posted to the target (a copy, as PostMessage makes) and answered with
// the posting's status; a damaged frame is answered with B_BAD_DATA, logged
// with one line, and the connection closed. Connections are served one at
// a time; none is held longer than kMessageFrameTimeoutMs per frame.
#pragma once

#include <SupportDefs.h>

#include <string>
#include <sys/types.h>
#include <thread>

class BLooper;

class MessageListener {
public:
    // target is not owned and must outlive Stop().
    MessageListener(const std::string& signature, BLooper* target);
    ~MessageListener(); // Stop()

    // Binds the socket and starts the thread. B_OK; B_BUSY when another
    // program already listens for this signature; B_NOT_ALLOWED when the
    // runtime directory is not private; the errno otherwise.
    status_t Start();
    // Ends the thread (within the wait of one poll) and removes the socket
    // if it is still the one this listener made.
    void Stop();

    const std::string& Path() const { return fPath; }

private:
    void Serve();
    void ServeConnection(int fd);

    std::string fPath;
    BLooper* fTarget;
    int fSocket = -1;
    int fWake[2] = {-1, -1};
    dev_t fDevice = 0;
    ino_t fInode = 0;
    std::thread fThread;
};
