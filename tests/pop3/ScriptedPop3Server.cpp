/*
 * Runs one scripted POP3 session per connection. Serve sends the greeting, gathers bytes into
 * CRLF-ended lines, picks an answer for each and sends it through SendPaced. The answer maps and
 * the log of reads are shared with the test's thread under answers_lock_, so a test can change
 * answers while a session runs. The line buffer and the SASL state belong to one Serve call.
 */
#include <tests/pop3/ScriptedPop3Server.h>

#include <algorithm>
#include <cctype>
#include <sys/socket.h>

ScriptedPop3Server::ScriptedPop3Server(std::string greeting, std::map<std::string, std::string> answers, int hang_ups,
                                       Pace pace)
    : greeting_(std::move(greeting)), answers_(std::move(answers)), hang_ups_(hang_ups), pace_(pace), server_([this] {
          // The countdown is settled here for each connection, and Serve gets the result as a
          // plain value. With hang_ups 2, the first two connections get true and later ones false.
          const bool hang_up = hang_ups_ > 0;
          if (hang_up)
              hang_ups_--;
          return [this, hang_up](int fd) { Serve(fd, hang_up); };
      })
{
}

ScriptedPop3Server::~ScriptedPop3Server() = default;

void ScriptedPop3Server::Serve(int fd, bool hang_up)
{
    if (!greeting_.empty() && !SendPaced(fd, greeting_))
        return;
    if (hang_up)
        return;
    // Holds an unfinished line until a later read brings its CRLF.
    std::string pending;
    bool in_sasl = false;
    for (std::string bytes; !(bytes = server_.Read(fd)).empty();) {
        pending += bytes;
        {
            std::lock_guard<std::mutex> lock(answers_lock_);
            // The limit is tested before adding, so the last entry kept may carry the total past 1
            // MiB.
            if (read_bytes_ < 1024 * 1024) {
                read_bytes_ += bytes.size();
                reads_.push_back(std::move(bytes));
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
                // The whole line is matched exactly as sent, the verb in upper case: "retr 2"
                // misses a "RETR 2" entry but finds "RETR".
                auto it = answers_.find(line);
                if (it == answers_.end())
                    it = answers_.find(verb);
                if (it != answers_.end())
                    answer = it->second;
                if (auto r = responders_.find(verb); r != responders_.end())
                    responder = r->second;
            }
            // Called on a copy and without the lock, so a responder may itself call SetAnswer; the
            // mutex is not recursive.
            if (responder)
                answer = responder(line);
            // The line that completes a login: its verb, or any line answered
            // while a SASL exchange is under way (after a "+ " challenge).
            const bool login = verb == "PASS" || verb == "APOP" || verb == "AUTH" || in_sasl;
            // Updated after login is computed, because the last line of an exchange counts as a
            // login only through the old value.
            in_sasl = (verb == "AUTH" || in_sasl) && answer.rfind("+ ", 0) == 0;
            if (hand_off_ && login && answer.rfind("+OK", 0) == 0) {
                pending.clear(); // what the old process had read goes with it
                // Ends only the line loop; an unpaced "+OK" is still in batch and goes out below
                // it.
                handed_off = true;
            }
            if (pace_.bytes == 0 && verb != "QUIT") {
                batch += answer;
                continue;
            }
            // QUIT comes here even when unpaced, so answers batched before it leave first and the
            // client sees them in order.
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
    // For 10 bytes at 4 a piece, the sends are 4, 4 and 2 with two pauses between. An empty answer
    // skips the loop, so a step of zero does no harm.
    const size_t step = pace_.bytes == 0 ? answer.size() : pace_.bytes;
    for (size_t at = 0; at < answer.size(); at += step) {
        if (at > 0 && !server_.Pause(pace_.interval_ms))
            return false; // stopping (or poll failed)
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
