/*
 * Delivers one message over a Unix stream socket and returns what the receiving application
 * answers. The directory and the socket file are checked on disk first, then the connection is
 * made and the process at its other end is checked, and after that a MessageFrameChannel writes
 * the frame and reads the status. A failed step skips the later ones, so no message bytes are sent
 * before all three checks have passed.
 */
#include <kit/app/BMessenger.h>

#include <kit/app/BMessage.h>
#include <kit/app/MessageFrame.h>
#include <kit/app/RuntimeDirectory.h>

#include <kit/support/PeerCredentials.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

BMessenger::BMessenger(const char* signature) : fPath(ApplicationSocketPath(signature ? signature : "")) { }

status_t BMessenger::SendMessage(uint32 what)
{
    BMessage message(what);
    return SendMessage(&message);
}

status_t BMessenger::SendMessage(const BMessage* message)
{
    fProblem.clear();
    if (message == nullptr)
        return B_BAD_VALUE;
    const uid_t self = geteuid();
    std::string dir = fPath.substr(0, fPath.rfind('/'));
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return B_NAME_NOT_FOUND;
    fProblem = PrivateDirectoryProblem(dir, self);
    if (!fProblem.empty())
        return B_NOT_ALLOWED;
    if (lstat(fPath.c_str(), &st) != 0)
        return B_NAME_NOT_FOUND;
    fProblem = OwnSocketProblem(fPath, self);
    if (!fProblem.empty())
        return B_NOT_ALLOWED;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (fPath.size() >= sizeof address.sun_path)
        return B_NAME_NOT_FOUND;
    memcpy(address.sun_path, fPath.c_str(), fPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;

    // A full backlog answers EAGAIN: try again until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMessageFrameTimeoutMs);
    status_t status = B_OK;
    while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        status = errno == EAGAIN ? B_TIMED_OUT : B_NAME_NOT_FOUND; // refused: nobody listens
        break;
    }
    if (status == B_OK) {
        // The checks above speak for the path on disk; this one speaks for the process that really
        // holds the other end of the connection.
        PeerIdentity peer;
        if (!PeerHasUid(fd, self, &peer)) {
            fProblem = fPath + " is served by uid " + std::to_string(static_cast<int>(peer.uid)) + " (pid " +
                       std::to_string(peer.pid) + ")";
            status = B_NOT_ALLOWED;
        }
    }
    if (status == B_OK) {
        MessageFrameChannel channel(fd);
        // The exchange gets a deadline of its own, separate from the one for connecting, so 5000
        // ms of retries and 5000 ms of exchange can add up to about 10 seconds.
        channel.SetDeadline(kMessageFrameTimeoutMs);
        status = channel.WriteMessage(*message);
        status_t answer = B_OK;
        if (status == B_OK)
            status = channel.ReadStatus(&answer);
        // An answer that arrived is returned as it is, even when it is an error code.
        if (status == B_OK)
            status = answer;
        else if (status != B_BAD_VALUE && status != B_TIMED_OUT)
            status = B_NAME_NOT_FOUND; // the application went away meanwhile
    }
    close(fd);
    return status;
}
