// ScriptedImapServer: a deliberately misbehaving IMAP peer on 127.0.0.1
// (plain TCP), for what Dovecot will not do: lie about sizes, send BYE or
// noise at any point, never answer. It sends `greeting` on connect, then
// answers each command line with the bytes given for it: first for the
// whole command without its tag ("UID FETCH 1 (BODY.PEEK[])"), then for its
// verb ("UID FETCH" for UID commands, else the first word: "LOGIN"),
// "$TAG BAD unknown" for others; "$TAG" in an answer becomes the command's
// tag. An empty answer sends nothing (a server that never answers). The
// connection closes after LOGOUT's answer, or after an answer that ends in
// "<close>" (what comes before it is sent). What the client sent is kept.
// Each connection is served on a thread of its own; the destructor stops
// them.
#pragma once

#include <tests/support/ScriptedServer.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ScriptedImapServer {
public:
    ScriptedImapServer(std::string greeting, std::map<std::string, std::string> answers);
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    uint16_t port() const { return server_.port(); }
    std::string received() const; // every byte the clients sent (the first MiB)

private:
    void Serve(int fd);
    std::string Answer(const std::string& line) const;

    std::string greeting_;
    std::map<std::string, std::string> answers_;
    mutable std::mutex lock_;
    std::string received_;
    // Last: its sessions end before the members above go.
    ScriptedServer server_;
};
