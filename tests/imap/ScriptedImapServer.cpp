#include <tests/imap/ScriptedImapServer.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedImapServer::ScriptedImapServer(std::string greeting, std::map<std::string, std::string> answers)
    : greeting_(std::move(greeting)), answers_(std::move(answers))
{
    if (listener_.Socket() < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { Loop(); });
}

ScriptedImapServer::~ScriptedImapServer()
{
    if (wake_[1] >= 0) {
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable())
        thread_.join();
    for (std::thread& session : sessions_)
        session.join();
    for (int fd : {wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string ScriptedImapServer::received() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
}

void ScriptedImapServer::Loop()
{
    for (;;) {
        pollfd fds[2] = {{listener_.Socket(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener_.Socket(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                sessions_.emplace_back([this, fd] {
                    Serve(fd);
                    ::close(fd);
                });
            }
        }
    }
}

std::string ScriptedImapServer::Answer(const std::string& line) const
{
    const size_t sp = line.find(' ');
    const std::string tag = line.substr(0, sp);
    const std::string command = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    std::string verb = command.substr(0, command.find(' '));
    if (verb == "UID")
        verb = command.substr(0, command.find(' ', 4));
    auto it = answers_.find(command);
    if (it == answers_.end())
        it = answers_.find(verb);
    std::string answer = it != answers_.end() ? it->second : "$TAG BAD unknown\r\n";
    for (size_t at; (at = answer.find("$TAG")) != std::string::npos;)
        answer.replace(at, 4, tag);
    return answer;
}

void ScriptedImapServer::Serve(int fd)
{
    auto send_all = [&](const std::string& bytes) {
        return bytes.empty() ||
               ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    if (!send_all(greeting_))
        return;
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        pending.append(buf, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (received_.size() < 1024 * 1024)
                received_.append(buf, static_cast<size_t>(n));
        }
        for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            std::string answer = Answer(line);
            const bool close = answer.size() >= 7 && answer.compare(answer.size() - 7, 7, "<close>") == 0;
            if (close)
                answer.resize(answer.size() - 7);
            if (!send_all(answer) || close || line.find(" LOGOUT") != std::string::npos)
                return;
        }
    }
}
