/*
 * Runs one poll loop that accepts connections and starts a thread for each. The loop, Read() and
 * Pause() all poll the read end of the same wake pipe, so one byte written by the destructor ends
 * every wait.
 */
#include <tests/support/ScriptedServer.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedServer::ScriptedServer(Accept accept) : accept_(std::move(accept))
{
    if (listener_.Socket() < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { Loop(); });
}

ScriptedServer::~ScriptedServer()
{
    // Nothing reads this byte, so the pipe stays readable and also wakes sessions that begin to
    // wait later.
    if (wake_[1] >= 0) {
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    // The loop is joined first: it is what appends to sessions_, which must not change while it is
    // walked.
    if (thread_.joinable())
        thread_.join();
    for (std::thread& session : sessions_)
        session.join();
    for (int fd : {wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void ScriptedServer::Loop()
{
    for (;;) {
        pollfd fds[2] = {{listener_.Socket(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // After a signal the revents are still 0, so the loop just polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener_.Socket(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Answers go out as they are made, as from a real server
                // (Nagle's wait on top of the peer's delayed ACK would stall
                // long pipelined exchanges).
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ++accepted_;
                Session session = accept_();
                sessions_.emplace_back([this, fd, session = std::move(session)] {
                    session(fd);
                    ::close(fd);
                    ++finished_;
                });
            }
        }
    }
}

std::string ScriptedServer::Read(int fd) const
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if ((::poll(fds, 2, -1) < 0 && errno != EINTR) || fds[1].revents != 0)
        return {};
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool ScriptedServer::Pause(int ms) const
{
    pollfd wake {wake_[0], POLLIN, 0};
    // Only a timeout gives 0; a wake-up gives 1 and an error, a signal included, -1.
    return ::poll(&wake, 1, ms) == 0;
}
