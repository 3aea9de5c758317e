/*
 * Accepts clients in one polling loop and serves each on its own thread. Run watches the listening
 * socket, the stop descriptor and a wake pipe; Accept checks the peer and starts Serve, which
 * reads requests, passes them to the handler and sends the replies until the connection ends.
 * Serve then closes its descriptor, sets done and writes to the pipe, and Run's next Reap joins
 * the thread and drops the record. When every slot is taken, MakeRoom either shuts down the idlest
 * connection or tells Run how long to wait.
 */
#include <mailservice/server/MailServer.h>

#include <mailservice/common/Log.h>

#include <kit/mailwire/MailWire.h>
#include <kit/mailwire/WireReader.h>
#include <kit/support/PeerCredentials.h>
#include <kit/support/PosixFile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int64_t NowMs()
{
    // The steady clock keeps idle times right when the system time is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

MailServer::MailServer(int listen_fd, RequestHandler& handler) : listen_fd_(listen_fd), handler_(handler)
{
    // Non-blocking at both ends: Run can drain the pipe until it is empty, and an ending thread
    // never hangs on a full one. If the pipe cannot be made, poll ignores the -1 and Run finds
    // ended threads at its next timeout.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

MailServer::~MailServer()
{
    // The threads must be joined before the pipe is closed, because Serve writes to it as its last
    // step.
    Reap(true);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

int MailServer::Run(int stop_fd, const std::function<void()>& stopping)
{
    int hold_ms = 0; // > 0: every slot is taken; wait before making room
    while (true) {
        // The listening socket is left out while every slot is taken and
        // none may be freed yet: the newcomer waits in the backlog.
        pollfd fds[3] = {{hold_ms > 0 ? -1 : listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Wake now and then to join finished connection threads.
        int ready = poll(fds, 3, hold_ms > 0 ? hold_ms : 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            int e = errno;
            Reap(true);
            return e;
        }
        // Drained before Reap, not after: a thread that ends in between leaves its byte for the
        // next poll. The other order could swallow that byte and leave the thread unjoined until a
        // timeout.
        if (fds[2].revents & POLLIN) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) { }
        }
        Reap(false);
        // Any event counts, so a stop pipe whose other end was closed (POLLHUP) ends the loop too.
        if (fds[1].revents != 0)
            break;
        hold_ms = 0;
        if (fds[0].fd < 0) {
            // A slot may have been freed or have idled long enough: look at
            // the listening socket again.
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // MakeRoom runs only when the slots are full. If the idlest connection has waited 30
            // ms, it returns 20: the next poll leaves the listening socket out for up to 20 ms,
            // then hold_ms drops to 0 and the newcomer is looked at again.
            if (OpenConnections() >= kMaxConnections && (hold_ms = MakeRoom()) > 0)
                continue;
            Accept();
        }
    }
    // Must come before the last Reap, which joins threads that may be inside a mail session and
    // would otherwise wait for it to run its full course.
    if (stopping)
        stopping();
    Reap(true);
    return 0;
}

size_t MailServer::OpenConnections() const
{
    size_t open = 0;
    // An evicted connection gives up its slot at once, though its thread may still be ending, so
    // the list can briefly be longer than kMaxConnections.
    for (const auto& c : connections_)
        if (!c->done && !c->evicted)
            ++open;
    return open;
}

int MailServer::MakeRoom()
{
    const int64_t now = NowMs();
    Connection* idlest = nullptr;
    int64_t idlest_since = 0;
    int wait_ms = 1000; // nothing waiting: a connection's end wakes Run
    for (auto& c : connections_) {
        if (c->done || c->evicted)
            continue;
        // A new connection also holds -1 until its thread first runs, so it cannot be picked
        // before it has begun to wait.
        const int64_t since = c->waiting_since_ms.load();
        if (since < 0)
            continue; // its request is being handled
        std::lock_guard<std::mutex> lock(c->lock);
        if (c->fd < 0)
            continue;
        pollfd p {c->fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1)
            continue; // a request (or its end) is there to read
        if (now - since < kIdleGraceMs) {
            // Keeps the shortest remaining time: connections that have waited 10 and 35 ms leave
            // 40 and 15, so Run is told 15.
            wait_ms = std::min<int>(wait_ms, static_cast<int>(kIdleGraceMs - (now - since)));
            continue;
        }
        if (idlest == nullptr || since < idlest_since) {
            idlest = c.get();
            idlest_since = since;
        }
    }
    // At least 1, because Run takes 0 to mean that room was made.
    if (idlest == nullptr)
        return std::max(wait_ms, 1);
    {
        // The lock was released after the scan, so the thread may have closed its descriptor
        // since; fd is tested again.
        std::lock_guard<std::mutex> lock(idlest->lock);
        if (idlest->fd >= 0)
            shutdown(idlest->fd, SHUT_RDWR); // its thread sees the end and leaves
    }
    idlest->evicted = true;
    Log::Line("connection %u: idle for %lld ms with all %zu slots taken; closed to make room", idlest->id,
              static_cast<long long>(now - idlest_since), kMaxConnections);
    return 0;
}

void MailServer::Accept()
{
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            Log::Line("cannot accept a connection: %s", std::strerror(errno));
            usleep(100 * 1000); // let descriptors free up instead of spinning
        }
        return;
    }
    // Numbered before the checks, so the log lines of refused clients have an id of their own.
    const unsigned id = next_id_++;

    PeerIdentity peer;
    if (!GetPeerIdentity(fd, &peer)) {
        Log::Line("connection %u: cannot learn the peer's credentials; closed", id);
        close(fd);
        return;
    }
    if (peer.uid != geteuid()) {
        Log::Line("connection %u: refused peer uid %u (pid %d): only uid %u may use this service", id,
                  static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), static_cast<unsigned>(geteuid()));
        close(fd);
        return;
    }
    // Bounds a send to a client that does not read its reply. Waiting for requests is limited by
    // the timeout given to ReadRequest.
    timeval timeout {kReplyTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->id = id;
    // The pointer stays valid for the thread: the list owns the object on the heap, and Reap
    // erases it only after the join. The thread member is assigned while Serve may already be
    // running, so Serve must not touch it.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
}

void MailServer::Serve(Connection* connection)
{
    const int fd = connection->fd;
    const unsigned id = connection->id;
    while (true) {
        connection->waiting_since_ms = NowMs();
        mailwire::Request request;
        const mailwire::FrameRead read = mailwire::ReadRequest(fd, kRequestTimeoutMs, &request);
        if (read.end == mailwire::FrameRead::kGone)
            break;
        if (read.end == mailwire::FrameRead::kIdle) {
            Log::Line("connection %u: no request within %d s; closed", id, kRequestTimeoutMs / 1000);
            break;
        }
        if (read.end == mailwire::FrameRead::kStalled) {
            Log::Line("connection %u: request not complete within %d s; closed", id, kRequestTimeoutMs / 1000);
            break;
        }
        if (read.end == mailwire::FrameRead::kBad) {
            Log::Line("connection %u: bad frame (%s); closed", id, mailwire::WireErrorText(read.error));
            break;
        }

        // Stays -1 until the reply has been sent, so MakeRoom also passes over a connection that
        // is still sending.
        connection->waiting_since_ms = -1;
        // The reply (a temporary) and the request wipe their accounts
        // before the frame goes out; the frame is wiped once sent.
        std::vector<uint8_t> frame = mailwire::EncodeReply(handler_.Handle(request));
        request.account.Reset();
        bool sent = posix_file::SendAll(fd, frame.data(), frame.size()) == 0;
        // Wiped before the result is looked at, so a failed send leaves no password behind either.
        mailwire::Wipe(frame);
        if (!sent)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(connection->lock);
        close(connection->fd);
        connection->fd = -1;
        connection->done = true;
    }
    // Written after done is set, so the Reap that this byte triggers finds the connection
    // finished.
    if (wake_[1] >= 0) {
        const char byte = 0;
        if (write(wake_[1], &byte, 1) < 0) {
            // Full: Run wakes anyway.
        }
    }
}

void MailServer::Reap(bool all)
{
    // All sockets are shut down before the first join, so the threads end side by side and not one
    // after another.
    if (all) {
        bool busy = false;
        for (auto& c : connections_) {
            std::lock_guard<std::mutex> lock(c->lock);
            if (c->fd < 0)
                continue;
            busy = true;
            // Wakes a thread waiting for a request; one in a mail session can
            // still send its reply.
            shutdown(c->fd, SHUT_RD);
        }
        if (busy)
            Log::Line("waiting for open connections (and any running mail session) to end");
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        if (all || c.done) {
            // No lock may be held here: Serve takes the connection's lock on its way out, and the
            // join would never return.
            c.thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}
