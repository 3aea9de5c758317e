#include "MessageListener.h"

#include "BLooper.h"
#include "BMessage.h"
#include "MessageFrame.h"
#include "RuntimeDirectory.h"

#include <PeerCredentials.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether something answers on the socket at path.
bool SomeoneListens(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, &address))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    bool listening = result == 0 || errno == EAGAIN;
    close(fd);
    return listening;
}

const char* Program()
{
    return program_invocation_short_name;
}

} // namespace

MessageListener::MessageListener(const std::string& signature, BLooper* target)
    : fPath(ApplicationSocketPath(signature)), fTarget(target)
{
}

MessageListener::~MessageListener()
{
    Stop();
}

status_t MessageListener::Start()
{
    if (fThread.joinable())
        return B_BUSY;
    std::string dir = PrepareRuntimeDirectory();
    if (dir.empty())
        return B_NOT_ALLOWED;
    fPath = dir + fPath.substr(fPath.rfind('/'));
    sockaddr_un address;
    if (!FillAddress(fPath, &address))
        return ENAMETOOLONG;

    struct stat st;
    if (lstat(fPath.c_str(), &st) == 0) {
        if (SomeoneListens(fPath))
            return B_BUSY;
        // Left behind by a copy that did not end cleanly.
        if (!S_ISSOCK(st.st_mode) || unlink(fPath.c_str()) != 0)
            return B_NOT_ALLOWED;
    }

    fSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fSocket < 0)
        return errno;
    // The directory is 0700, so nobody else can reach the socket before
    // chmod narrows it.
    if (bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(fPath.c_str(), 0600) != 0 ||
        lstat(fPath.c_str(), &st) != 0 || listen(fSocket, 16) != 0 || pipe2(fWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        status_t error = errno;
        if (error == EADDRINUSE)
            error = B_BUSY;
        close(fSocket);
        fSocket = -1;
        return error;
    }
    fDevice = st.st_dev;
    fInode = st.st_ino;
    fThread = std::thread([this] { Serve(); });
    return B_OK;
}

void MessageListener::Stop()
{
    if (fThread.joinable()) {
        char byte = 1;
        if (write(fWake[1], &byte, 1) < 0) {
            // The pipe is ours and empty; a failed write cannot happen here.
        }
        fThread.join();
    }
    if (fSocket >= 0) {
        struct stat st;
        if (lstat(fPath.c_str(), &st) == 0 && st.st_dev == fDevice && st.st_ino == fInode)
            unlink(fPath.c_str());
        close(fSocket);
        fSocket = -1;
    }
    for (int& fd : fWake)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

void MessageListener::Serve()
{
    for (;;) {
        pollfd fds[2] = {{fSocket, POLLIN, 0}, {fWake[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            return;
        int connection = accept4(fSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0)
            continue;
        ServeConnection(connection);
        close(connection);
    }
}

void MessageListener::ServeConnection(int fd)
{
    PeerIdentity peer;
    if (!PeerHasUid(fd, geteuid(), &peer)) {
        fprintf(stderr, "%s: refused a connection on %s from uid %ld (pid %ld): not this user\n", Program(),
                fPath.c_str(), static_cast<long>(static_cast<int>(peer.uid)), static_cast<long>(peer.pid));
        return;
    }
    MessageFrameChannel channel(fd, fWake[0]);
    for (;;) {
        channel.SetDeadline(kMessageFrameTimeoutMs);
        BMessage message;
        bool ended = false;
        status_t status = channel.ReadMessage(&message, &ended);
        if (ended)
            return;
        if (status == MessageFrameChannel::B_INTERRUPTED)
            return;
        if (status == B_TIMED_OUT) {
            fprintf(stderr, "%s: dropped a connection from pid %ld on %s: no whole message within %d ms\n", Program(),
                    static_cast<long>(peer.pid), fPath.c_str(), kMessageFrameTimeoutMs);
            return;
        }
        if (status != B_OK) {
            // A bad length, a cut frame or bytes that do not unflatten.
            fprintf(stderr, "%s: dropped a damaged message from pid %ld on %s\n", Program(),
                    static_cast<long>(peer.pid), fPath.c_str());
            channel.WriteStatus(B_BAD_DATA);
            return;
        }
        if (channel.WriteStatus(fTarget->PostMessage(&message)) != B_OK)
            return;
    }
}
