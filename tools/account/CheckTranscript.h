// CheckTranscript: prints what a read-only POP3 session tells (see
// SessionTranscript) as readable lines: the address, the TLS side with the
// certificate, the exchange ("C: ..." sent, "S: ..." received), the
// capabilities, the login mechanism and the mailbox size. It says so when
// the login is about to go without TLS (a pop3:// server without STLS, on
// loopback with allow_plaintext), and when the server has no UIDL, without
// which keep_on_server cannot work.
//
// What it is given is already free of the password (the session shows
// "********" in its place), so everything may be printed.
#pragma once

#include <mailservice/line/SessionTranscript.h>

#include <cstdio>

class CheckTranscript : public SessionTranscript {
public:
    explicit CheckTranscript(FILE* out) : fOut(out) { }

    void Connected(const std::string& address) override;
    void Tls(const TlsPeer& peer) override;
    void Sent(const std::string& line) override;
    void Received(const std::string& line) override;
    void Capabilities(const std::set<std::string>& caps, const std::set<std::string>& sasl) override;
    void LoggedIn(const std::string& mechanism) override;
    void Mailbox(uint64_t messages, uint64_t octets) override;

    bool loggedIn() const { return fLoggedIn; }

private:
    FILE* fOut;
    bool fLoggedIn = false;
    bool fTls = false; // a TLS handshake finished
};
