// ScriptedPop3Server: a deliberately misbehaving POP3 peer on 127.0.0.1
// (plain TCP), for what a real server will not do: refuse USER, stall,
// flood, or lie about a message. It sends `greeting` on connect (nothing at
// all when empty: a stalled server), then answers each command line with
// the raw bytes given for its verb ("-ERR unknown" for others) and closes
// after QUIT. One connection at a time, on a thread stopped by the
// destructor.
#pragma once

#include <LoopbackListener.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>

class ScriptedPop3Server {
public:
    ScriptedPop3Server(std::string greeting, std::map<std::string, std::string> answers);
    ~ScriptedPop3Server();
    ScriptedPop3Server(const ScriptedPop3Server&) = delete;
    ScriptedPop3Server& operator=(const ScriptedPop3Server&) = delete;

    uint16_t port() const { return listener_.Port(); }

private:
    void Loop();
    void Serve(int fd);

    std::string greeting_;
    std::map<std::string, std::string> answers_;
    LoopbackListener listener_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};
