// SessionTranscript: an onlooker of one POP3 session (vexamund-account check
// prints what it is told). A session given one (FetchOptions::transcript)
// reports each step as it happens, on the session's thread.
//
// Nothing secret reaches it: commands that carry the password come with
// it replaced by "********", and server lines pass the session's scrubbing
// (a server that echoes the password gets it cut out, "***") before they
// are made printable (Log::Printable).
#pragma once

#include <mailservice/tls/TlsPeer.h>

#include <cstdint>
#include <set>
#include <string>

class SessionTranscript {
public:
    virtual ~SessionTranscript() = default;

    // Connected to `address` ("192.0.2.1 port 995").
    virtual void Connected(const std::string& address) = 0;
    // A TLS handshake ended (well or not); `peer.trusted` tells which.
    virtual void Tls(const TlsPeer& peer) = 0;
    // A command line as sent, without its CRLF.
    virtual void Sent(const std::string& line) = 0;
    // A status line, a SASL challenge ("+ ..."), or a line of a listing
    // as received.
    virtual void Received(const std::string& line) = 0;
    // The capabilities in effect after CAPA (upper case), with the SASL
    // mechanisms the server named.
    virtual void Capabilities(const std::set<std::string>& caps, const std::set<std::string>& sasl) = 0;
    // The server accepted the login made with `mechanism` ("AUTH PLAIN",
    // "USER/PASS").
    virtual void LoggedIn(const std::string& mechanism) = 0;
    // What STAT said: messages waiting and their size in octets.
    virtual void Mailbox(uint64_t messages, uint64_t octets) = 0;
};
