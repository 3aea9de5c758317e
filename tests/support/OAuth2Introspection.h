// OAuth2Introspection: a small token-introspection endpoint (RFC 7662,
// oauth2_introspection.py) on 127.0.0.1 that knows one access token, and
// the Dovecot settings of an oauth2 passdb that asks it. The server stops
// (process group killed) with the object.
#pragma once

#include <tests/support/Subprocess.h>

#include <cstdint>
#include <memory>
#include <string>

class OAuth2Introspection {
public:
    // `dir` holds the log and Dovecot's oauth2 settings file; it is made
    // readable by Dovecot's auth process (0755).
    OAuth2Introspection(const std::string& dir, const std::string& token, const std::string& user);

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // A passdb block for DovecotServer::Options::extra_config, for the
    // OAUTHBEARER and XOAUTH2 mechanisms.
    std::string DovecotPassdb() const;
    // "good\n" or "bad\n" per token the server was asked about, in order.
    std::string Verdicts() const;

    // Dovecot's oauth2 settings file in `dir` (made readable by its auth
    // process), asking http://127.0.0.1:port/introspect; and the passdb
    // block that uses it. Shared with OAuth2Server.
    static void WriteDovecotSettings(const std::string& dir, uint16_t port);
    static std::string PassdbFor(const std::string& dir);

private:
    std::string dir_;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::unique_ptr<Subprocess> process_;
};
