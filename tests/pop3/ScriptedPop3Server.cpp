#include <tests/pop3/ScriptedPop3Server.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedPop3Server::ScriptedPop3Server(std::string greeting, std::map<std::string, std::string> answers, int hang_ups,
                                       Pace pace)
    : greeting_(std::move(greeting)), answers_(std::move(answers)), hang_ups_(hang_ups), pace_(pace)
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
                ++accepted_;
                const bool hang_up = hang_ups_ > 0;
                if (hang_up)
                    hang_ups_--;
                sessions_.emplace_back([this, fd, hang_up] {
                    Serve(fd, hang_up);
                    ::close(fd);
                    ++finished_;
                });
            }
        }
    }
}

void ScriptedPop3Server::Serve(int fd, bool hang_up)
{
    if (!greeting_.empty() && !SendPaced(fd, greeting_))
        return;
    if (hang_up)
        return;
    std::string pending;
    bool in_sasl = false;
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
            std::lock_guard<std::mutex> lock(answers_lock_);
            if (read_bytes_ < 1024 * 1024) {
                reads_.emplace_back(buf, static_cast<size_t>(n));
                read_bytes_ += static_cast<size_t>(n);
            }
        }
        // Unpaced, the answers to every line read go out in one send, as a
        // real server's buffered output does.
        std::string batch;
        size_t eol;
        bool handed_off = false;
        while (!handed_off && (eol = pending.find("\r\n")) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            std::string verb = line.substr(0, line.find(' '));
            for (char& c : verb)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string answer = "-ERR unknown\r\n";
            Responder responder;
            {
                std::lock_guard<std::mutex> lock(answers_lock_);
                auto it = answers_.find(line);
                if (it == answers_.end())
                    it = answers_.find(verb);
                if (it != answers_.end())
                    answer = it->second;
                if (auto r = responders_.find(verb); r != responders_.end())
                    responder = r->second;
            }
            if (responder)
                answer = responder(line);
            // The line that completes a login: its verb, or any line answered
            // while a SASL exchange is under way (after a "+ " challenge).
            const bool login = verb == "PASS" || verb == "APOP" || verb == "AUTH" || in_sasl;
            in_sasl = (verb == "AUTH" || in_sasl) && answer.rfind("+ ", 0) == 0;
            if (hand_off_ && login && answer.rfind("+OK", 0) == 0) {
                pending.clear(); // what the old process had read goes with it
                handed_off = true;
            }
            if (pace_.bytes == 0 && verb != "QUIT") {
                batch += answer;
                continue;
            }
            if ((!batch.empty() && !SendPaced(fd, batch)) || !SendPaced(fd, answer) || verb == "QUIT")
                return;
            batch.clear();
        }
        if (!batch.empty() && !SendPaced(fd, batch))
            return;
    }
}

bool ScriptedPop3Server::SendPaced(int fd, const std::string& answer)
{
    const size_t step = pace_.bytes == 0 ? answer.size() : pace_.bytes;
    for (size_t at = 0; at < answer.size(); at += step) {
        if (at > 0) {
            pollfd wake {wake_[0], POLLIN, 0};
            if (::poll(&wake, 1, pace_.interval_ms) != 0)
                return false; // stopping (or poll failed)
        }
        size_t n = std::min(step, answer.size() - at);
        if (::send(fd, answer.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            return false;
    }
    return true;
}

std::vector<std::string> ScriptedPop3Server::reads() const
{
    std::lock_guard<std::mutex> lock(answers_lock_);
    return reads_;
}

void ScriptedPop3Server::SetAnswer(const std::string& command, std::string answer)
{
    std::lock_guard<std::mutex> lock(answers_lock_);
    answers_[command] = std::move(answer);
}

void ScriptedPop3Server::SetResponder(const std::string& verb, Responder responder)
{
    std::lock_guard<std::mutex> lock(answers_lock_);
    responders_[verb] = std::move(responder);
}
