/*
 * Serves the application's socket on a thread of its own and passes incoming messages to the
 * target looper. Start claims the socket path and launches Serve, which polls the wake pipe, the
 * listening socket and the connections. ReadFrom gathers a frame piece by piece and queues the
 * connection in fWaiting once its message is whole; Post hands that message over when the target
 * has room, and Answer sends back the status. Drop only marks a connection as done, and Serve
 * erases it later. Stop wakes the thread, joins it and then removes the socket.
 */
#include <kit/app/MessageListener.h>

#include <kit/app/BLooper.h>
#include <kit/app/BMessage.h>
#include <kit/app/MessageFrame.h>
#include <kit/app/RuntimeDirectory.h>

#include <kit/support/PeerCredentials.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// False when the path and its closing NUL do not fit in sun_path; on Linux that is 108 bytes, so
// 107 characters is the longest path.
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
    // EAGAIN means that the backlog is full, which also takes a living listener. A refused
    // connection leaves this false.
    bool listening = result == 0 || errno == EAGAIN;
    close(fd);
    return listening;
}

const char* Program()
{
    return program_invocation_short_name;
}

using Clock = std::chrono::steady_clock;

// While messages wait for room in the target's queue, it is looked at again
// this often.
constexpr int kQueueRetryMs = 2;

uint32 GetU32(const unsigned char* in)
{
    return uint32(in[0]) | (uint32(in[1]) << 8) | (uint32(in[2]) << 16) | (uint32(in[3]) << 24);
}

// A timeout for poll. Whole milliseconds are rounded up by one so that poll does not wake just
// short of the moment: 1.4 ms left gives 2, while less than 1 ms gives 0. The cap keeps the value
// within an int; waking early merely runs the loop again.
int MillisecondsUntil(Clock::time_point when, Clock::time_point now)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000)) + 1;
}

} // namespace

// One accepted client and how far its current frame has come: lengthRead below 4 means the length
// is being read, 4 means the body is, and a set message means a frame is whole and reading pauses.
// fConnections owns these objects while fWaiting holds plain pointers to them, so a connection
// must leave fWaiting before it is destroyed.
struct MessageListener::Connection {
    int fd = -1;
    long pid = 0;
    Clock::time_point closes;        // kConnectionLifeMs after it was accepted
    Clock::time_point frameDeadline; // the frame being read must be whole by then
    Clock::time_point waitingSince;  // since the last answer (or the start)
    unsigned char length[4] = {};
    size_t lengthRead = 0;
    std::string body;
    size_t bodyRead = 0;
    std::unique_ptr<BMessage> message; // whole, waiting to be posted
    bool done = false;

    // Waiting for a frame, with none of it read.
    bool Idle() const { return !done && lengthRead == 0 && !message; }
    ~Connection()
    {
        if (fd >= 0)
            close(fd);
    }
};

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
    // Keeps the file name from the constructor's path but puts it in the directory just prepared.
    fPath = dir + fPath.substr(fPath.rfind('/'));
    sockaddr_un address;
    if (!FillAddress(fPath, &address))
        return ENAMETOOLONG;

    struct stat st;
    if (lstat(fPath.c_str(), &st) == 0) {
        // A file at the path may belong to a running copy, so a trial connection decides. Only a
        // socket that nobody answers on is removed; a file of another kind is left alone and Start
        // fails.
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
        // Saved before close, which may change errno.
        status_t error = errno;
        if (error == EADDRINUSE)
            error = B_BUSY;
        close(fSocket);
        fSocket = -1;
        return error;
    }
    // Device and inode identify this very socket file, so Stop can tell it from a later one at the
    // same path.
    fDevice = st.st_dev;
    fInode = st.st_ino;
    // Started last, since Serve uses the socket, the pipe and the path from its first round.
    fThread = std::thread([this] { Serve(); });
    return B_OK;
}

// The thread must be joined before the descriptors are closed, because Serve polls them until it
// ends. A repeated call finds nothing to join and the descriptors already at -1.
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
        // Another copy may have put its own socket at this path meanwhile; that one must stay.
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
        Clock::time_point now = Clock::now();

        // Whole messages go to the target while its queue has room.
        while (!fWaiting.empty() && fTarget->CountQueuedMessages() < kMaxQueuedMessages) {
            // Taken off the queue before Post, so each entry is handled once, whatever Post does
            // with the connection.
            Connection* connection = fWaiting.front();
            fWaiting.pop_front();
            Post(connection);
        }

        // The bounds in time.
        for (auto& connection : fConnections) {
            if (connection->done)
                continue;
            if (now >= connection->closes) {
                fprintf(stderr, "%s: dropped a connection from pid %ld on %s: open for %d ms, the most one is held\n",
                        Program(), connection->pid, fPath.c_str(), kConnectionLifeMs);
                // Drop does not touch fConnections, so this loop may go on; the erase below
                // removes what was marked.
                Drop(connection.get());
            } else if (!connection->message && now >= connection->frameDeadline) {
                fprintf(stderr, "%s: dropped a connection from pid %ld on %s: no whole message within %d ms\n",
                        Program(), connection->pid, fPath.c_str(), kMessageFrameTimeoutMs);
                Drop(connection.get());
            }
        }
        // Done before the count and the poll list, so dropped connections neither take up a slot
        // nor leave a closed descriptor in the list.
        std::erase_if(fConnections, [](const auto& connection) { return connection->done; });

        const bool full = static_cast<int>(fConnections.size()) >= kMaxConnections;
        std::vector<pollfd> fds;
        // Slot 0 is the wake pipe, slot 1 the listening socket and slot i + 2 belongs to
        // fConnections[i]. A slot with descriptor -1 is ignored by poll and gets revents 0, which
        // keeps the numbering intact.
        fds.push_back({fWake[0], POLLIN, 0});
        fds.push_back({full ? -1 : fSocket, POLLIN, 0});
        int timeout = -1;
        // Keeps the shortest wait seen so far, with -1 standing for no limit: 5001 and then 3
        // leave 3.
        auto soonest = [&timeout, now](Clock::time_point when) {
            int ms = MillisecondsUntil(when, now);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        for (auto& connection : fConnections) {
            // A connection with a message waiting is not read meanwhile.
            fds.push_back({connection->message ? -1 : connection->fd, POLLIN, 0});
            soonest(connection->closes);
            if (!connection->message)
                soonest(connection->frameDeadline);
        }
        // No descriptor reports that the target's queue has room, so the loop must look again by
        // itself: 2 ms become a timeout of 3 after rounding.
        if (!fWaiting.empty())
            soonest(now + std::chrono::milliseconds(kQueueRetryMs));
        if (full)
            soonest(now + std::chrono::milliseconds(kIdleGraceMs)); // the backlog is looked at again

        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        // The wake byte is never read, as one is enough to end the loop.
        if (ready < 0 || fds[0].revents != 0)
            break;

        // ReadFrom may mark a connection as done but does not erase it, so the indexes still match
        // the poll list.
        for (size_t i = 0; i < fConnections.size(); i++)
            if (fds[i + 2].revents != 0)
                ReadFrom(fConnections[i].get());

        bool knocking = fds[1].revents != 0;
        if (full) {
            // The listening socket was left out of the poll above while all slots were taken, so
            // it is asked here without waiting.
            pollfd backlog {fSocket, POLLIN, 0};
            knocking = poll(&backlog, 1, 0) == 1;
            if (knocking) {
                // The connection that has waited longest for its next frame,
                // with none of it sent, once it has waited the grace.
                now = Clock::now();
                Connection* idlest = nullptr;
                for (auto& connection : fConnections) {
                    if (!connection->Idle() || now - connection->waitingSince < std::chrono::milliseconds(kIdleGraceMs))
                        continue;
                    pollfd sent {connection->fd, POLLIN, 0};
                    if (poll(&sent, 1, 0) != 0)
                        continue; // a frame has begun (or the peer has gone)
                    if (idlest == nullptr || connection->waitingSince < idlest->waitingSince)
                        idlest = connection.get();
                }
                // With nobody idle long enough, the newcomer stays in the backlog until a later
                // round.
                knocking = idlest != nullptr;
                if (idlest != nullptr) {
                    fprintf(stderr,
                            "%s: closed an idle connection from pid %ld on %s to make room (all %d are taken)\n",
                            Program(), idlest->pid, fPath.c_str(), kMaxConnections);
                    Drop(idlest);
                }
            }
        }
        if (knocking) {
            // Accepting can fail, for instance when the client has already left; the loop then
            // simply carries on. After an eviction the list briefly holds one entry more than the
            // limit, until the erase below.
            int fd = accept4(fSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                Accept(fd);
        }
        std::erase_if(fConnections, [](const auto& connection) { return connection->done; });
    }
    // The plain pointers go first, then their owners, whose destructors close the remaining
    // sockets.
    fWaiting.clear();
    fConnections.clear();
}

// Takes over fd: it is closed here on refusal, and otherwise belongs to the new Connection.
void MessageListener::Accept(int fd)
{
    PeerIdentity peer;
    if (!PeerHasUid(fd, geteuid(), &peer)) {
        fprintf(stderr, "%s: refused a connection on %s from uid %ld (pid %ld): not this user\n", Program(),
                fPath.c_str(), static_cast<long>(static_cast<int>(peer.uid)), static_cast<long>(peer.pid));
        close(fd);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->pid = static_cast<long>(peer.pid);
    Clock::time_point now = Clock::now();
    connection->closes = now + std::chrono::milliseconds(kConnectionLifeMs);
    // Runs from the moment of accepting, so a client that connects and sends nothing is dropped
    // after 5000 ms too.
    connection->frameDeadline = now + std::chrono::milliseconds(kMessageFrameTimeoutMs);
    connection->waitingSince = now;
    fConnections.push_back(std::move(connection));
}

// Reads until the socket is empty, the connection is dropped or one message is whole. Progress is
// kept in the Connection, so a frame may arrive in any number of pieces over several rounds.
void MessageListener::ReadFrom(Connection* connection)
{
    if (connection->done || connection->message)
        return;
    for (;;) {
        char* into;
        size_t wanted;
        // Asks for no more than the rest of the current part, so bytes of a following frame stay
        // in the socket. `wanted` is never 0, as empty bodies are refused, and a recv result of 0
        // therefore means the end of the stream.
        if (connection->lengthRead < sizeof connection->length) {
            into = reinterpret_cast<char*>(connection->length) + connection->lengthRead;
            wanted = sizeof connection->length - connection->lengthRead;
        } else {
            into = connection->body.data() + connection->bodyRead;
            wanted = connection->body.size() - connection->bodyRead;
        }
        ssize_t got = recv(connection->fd, into, wanted, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            if (connection->lengthRead == 0)
                Drop(connection); // ended between frames
            else
                Drop(connection, true); // cut short
            return;
        }
        if (connection->lengthRead < sizeof connection->length) {
            connection->lengthRead += static_cast<size_t>(got);
            if (connection->lengthRead < sizeof connection->length)
                continue;
            uint32 size = GetU32(connection->length);
            // Checked before the body is allocated: the bytes 00 00 20 00 announce 2 MiB, which is
            // over the 1 MiB limit, and the connection is dropped.
            if (size == 0 || size > kMaxMessageFrame) {
                Drop(connection, true);
                return;
            }
            connection->body.assign(size, '\0');
            connection->bodyRead = 0;
            continue;
        }
        connection->bodyRead += static_cast<size_t>(got);
        if (connection->bodyRead < connection->body.size())
            continue;
        auto message = std::make_unique<BMessage>();
        status_t status = message->Unflatten(connection->body.data(), static_cast<ssize_t>(connection->body.size()));
        // The swap gives the memory back, up to 1 MiB, where clear could keep it for as long as
        // the connection lives.
        std::string().swap(connection->body);
        connection->bodyRead = 0;
        connection->lengthRead = 0;
        if (status != B_OK) {
            Drop(connection, true);
            return;
        }
        // Setting the message stops further reading until Post clears it, so a connection is in
        // fWaiting at most once and its answers keep the order of its frames.
        connection->message = std::move(message);
        fWaiting.push_back(connection);
        return;
    }
}

void MessageListener::Post(Connection* connection)
{
    if (connection->done || !connection->message)
        return;
    // The client receives whatever status the looper returns, be it success or failure.
    status_t status = fTarget->PostMessage(connection->message.get());
    connection->message.reset();
    Answer(connection, status);
    if (connection->done)
        return;
    Clock::time_point now = Clock::now();
    // The next frame gets the full time again; the time this message spent waiting for the target
    // is not held against the client.
    connection->frameDeadline = now + std::chrono::milliseconds(kMessageFrameTimeoutMs);
    connection->waitingSince = now;
}

// One thread serves all connections, so this must not wait for a slow client. An answer that does
// not go out whole at once ends the connection, since the client could not make sense of part of a
// status.
void MessageListener::Answer(Connection* connection, status_t status)
{
    unsigned char bytes[4];
    for (int i = 0; i < 4; i++)
        bytes[i] = static_cast<unsigned char>(static_cast<uint32>(status) >> (8 * i));
    ssize_t sent;
    do
        sent = send(connection->fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof bytes))
        return;
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        fprintf(stderr, "%s: dropped a connection from pid %ld on %s: it does not read its answers\n", Program(),
                connection->pid, fPath.c_str());
    }
    Drop(connection);
}

// Ends a connection but leaves the object in place, because callers still hold pointers to it or
// are looping over the list. The done flag makes a second call harmless.
void MessageListener::Drop(Connection* connection, bool damaged)
{
    if (connection->done)
        return;
    if (damaged) {
        // A bad length, a cut frame or bytes that do not unflatten.
        fprintf(stderr, "%s: dropped a damaged message from pid %ld on %s\n", Program(), connection->pid,
                fPath.c_str());
        unsigned char bytes[4];
        for (int i = 0; i < 4; i++)
            bytes[i] = static_cast<unsigned char>(static_cast<uint32>(B_BAD_DATA) >> (8 * i));
        // Tried once without waiting; the connection ends whether or not the client gets this
        // status.
        ssize_t ignored = send(connection->fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    connection->done = true;
    connection->message.reset();
    // Must happen before Serve erases the object, or fWaiting would keep a dangling pointer.
    std::erase(fWaiting, connection);
    close(connection->fd);
    // Keeps the destructor from closing the number again, which by then may belong to another
    // descriptor.
    connection->fd = -1;
}
