// ScriptedPop3Server: a deliberately misbehaving POP3 peer on 127.0.0.1
// (plain TCP), for what a real server will not do: refuse USER, stall,
// flood, or lie about a message. It sends `greeting` on connect (nothing at
// all when empty: a stalled server), then answers each command line with
// the raw bytes given for its verb ("-ERR unknown" for others) and closes
// after QUIT. An answer given for a whole command line ("RETR 2") goes
// before the one for its verb. The first `hang_ups` connections get the
// greeting and are closed at once (a server that dropped an idle
// connection). With a Pace, every answer after the greeting goes out
// `bytes` at a time, one piece each `interval_ms` (a trickling server).
// What the server reads is kept one entry per read (the first MiB of it),
// so a test can see which commands a client sent in one write. An answer
// that depends on what the client sent (a SASL challenge that must repeat
// the client's nonce) comes from a Responder set for its verb. Each
// connection is served on a thread of its own; the destructor stops them.
// With HandOffAfterLogin(), the server behaves like those that pass the
// connection to a new process once a login succeeds: whatever the client
// sent behind the command that completed the login (PASS, APOP, AUTH or
// the last line of a SASL exchange, answered "+OK") is lost.
#pragma once

#include <tests/support/ScriptedServer.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ScriptedPop3Server {
public:
    struct Pace {
        size_t bytes; // 0: everything at once
        int interval_ms;
    };
    ScriptedPop3Server(std::string greeting, std::map<std::string, std::string> answers, int hang_ups = 0,
                       Pace pace = Pace {0, 0});
    ~ScriptedPop3Server();
    ScriptedPop3Server(const ScriptedPop3Server&) = delete;
    ScriptedPop3Server& operator=(const ScriptedPop3Server&) = delete;

    uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); } // connections taken so far
    int finished() const { return server_.finished(); } // connections served to their end (QUIT or close)
    std::vector<std::string> reads() const;             // the client's bytes, one entry per read
    // Changes the answer to `command` for the commands that follow.
    void SetAnswer(const std::string& command, std::string answer);
    // The raw answer to a command line (without its CRLF), made when it is
    // read, on the connection's thread.
    using Responder = std::function<std::string(const std::string& line)>;
    // From now on, lines with this verb are answered by `responder`
    // instead of any answer given for the line or the verb.
    void SetResponder(const std::string& verb, Responder responder);
    // Input read behind a successful login is dropped (see the top); set
    // before the client connects.
    void HandOffAfterLogin() { hand_off_ = true; }

private:
    void Serve(int fd, bool hang_up);
    bool SendPaced(int fd, const std::string& answer); // false when the peer or the destructor ends it

    std::string greeting_;
    std::map<std::string, std::string> answers_;
    std::map<std::string, Responder> responders_;
    int hang_ups_ = 0;
    Pace pace_ {0, 0};
    std::atomic<bool> hand_off_ {false};
    mutable std::mutex answers_lock_; // answers_ may change while a session runs; guards reads_ too
    std::vector<std::string> reads_;
    size_t read_bytes_ = 0;
    // Last: its sessions end before the members above go.
    ScriptedServer server_;
};
