#include "ScriptedPop3Server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedPop3Server::ScriptedPop3Server(std::string greeting, std::map<std::string, std::string> answers,
                                       int hang_ups)
    : greeting_(std::move(greeting)), answers_(std::move(answers)), hang_ups_(hang_ups)
{
    if (listener_.Socket() < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { Loop(); });
}

ScriptedPop3Server::~ScriptedPop3Server()
{
    if (wake_[1] >= 0) {
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable())
        thread_.join();
    for (std::thread& session : sessions_)
        session.join();
    for (int fd : {wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void ScriptedPop3Server::Loop()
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
                // Answers go out as they are made, as from a real server
                // (Nagle's wait on top of the peer's delayed ACK would stall
                // long pipelined exchanges).
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                const bool hang_up = hang_ups_ > 0;
                if (hang_up)
                    hang_ups_--;
                sessions_.emplace_back([this, fd, hang_up] {
                    Serve(fd, hang_up);
                    ::close(fd);
                });
            }
        }
    }
}

void ScriptedPop3Server::Serve(int fd, bool hang_up)
{
    if (!greeting_.empty() && ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL) < 0)
        return;
    if (hang_up)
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
        // The answers to every complete line read go out in one send, as a
        // real server's buffered output does (one small segment per answer
        // would wait on delayed ACKs).
        size_t eol;
        size_t at = 0;
        std::string answers;
        bool quit = false;
        while (!quit && (eol = pending.find("\r\n", at)) != std::string::npos) {
            std::string verb = pending.substr(at, std::min(eol, pending.find(' ', at)) - at);
            at = eol + 2;
            for (char& c : verb)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            auto it = answers_.find(verb);
            answers += it != answers_.end() ? it->second : std::string("-ERR unknown\r\n");
            quit = verb == "QUIT";
        }
        pending.erase(0, at);
        if (!answers.empty() && ::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL) < 0)
            return;
        if (quit)
            return;
    }
}
