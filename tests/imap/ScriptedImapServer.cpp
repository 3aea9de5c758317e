/*
 * Plays an IMAP server from a table of canned answers. Serve sends the greeting, gathers the
 * client's bytes until a CRLF completes a line, and sends what Answer finds for that line, until
 * the client goes or an answer ends the connection. Sessions share the received bytes under a
 * lock; the greeting and the table stay unchanged after construction and are read without it.
 */
#include <tests/imap/ScriptedImapServer.h>

#include <sys/socket.h>

ScriptedImapServer::ScriptedImapServer(std::string greeting, std::map<std::string, std::string> answers)
    : greeting_(std::move(greeting)), answers_(std::move(answers)),
      server_([this] { return [this](int fd) { Serve(fd); }; })
{
}

ScriptedImapServer::~ScriptedImapServer() = default;

std::string ScriptedImapServer::received() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
}

std::string ScriptedImapServer::Answer(const std::string& line) const
{
    const size_t sp = line.find(' ');
    const std::string tag = line.substr(0, sp);
    const std::string command = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    std::string verb = command.substr(0, command.find(' '));
    // The search starts after "UID ", so "UID FETCH 1 (BODY.PEEK[])" gives the verb "UID FETCH".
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
    // Empty bytes count as sent, so a command with an empty answer leaves the session reading on.
    // A partial send counts as a failure and ends it.
    auto send_all = [&](const std::string& bytes) {
        return bytes.empty() ||
               ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    if (!send_all(greeting_))
        return;
    std::string pending;
    for (std::string bytes; !(bytes = server_.Read(fd)).empty();) {
        pending += bytes;
        {
            // The bytes are kept before they are answered, so a client that has its answer finds
            // its command in received().
            std::lock_guard<std::mutex> lock(lock_);
            if (received_.size() < 1024 * 1024)
                received_ += bytes;
        }
        // One read may bring several commands or a part of one; the unfinished tail stays in
        // `pending` for the next read.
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
