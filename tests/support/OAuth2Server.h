// OAuth2Server: the scripted OAuth2 authorization server of the tests
// (oauth2_server.py) on 127.0.0.1: a token endpoint over HTTPS with a
// certificate from the test CA, and the introspection endpoint (plain
// HTTP) that Dovecot's oauth2 passdb and the test SMTP server ask about
// the access tokens it issued. It stops (process group killed) with the
// object.
//
// Control() scripts it (expiry, rotation, revocation, misbehaviour: see
// oauth2_server.py); Issued() lists every token it gave out, for tests
// that look for them where they must not be.
#pragma once

#include <tests/support/Subprocess.h>
#include <tests/support/TestCa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OAuth2Server {
public:
    // `dir` holds the server's files and Dovecot's oauth2 settings; the
    // server knows one refresh token, `refresh_token`, for `client_id`.
    OAuth2Server(const std::string& dir, const TestCa& ca, const std::string& client_id, const std::string& user,
                 const std::string& refresh_token);

    bool ok() const { return ok_; }
    std::string TokenUrl() const { return "https://127.0.0.1:" + std::to_string(tls_port_) + "/token"; }
    std::string IntrospectionUrl() const { return "http://127.0.0.1:" + std::to_string(plain_port_) + "/introspect"; }
    // A passdb block for DovecotServer::Options::extra_config.
    std::string DovecotPassdb() const;

    // Replaces the control file (written whole, then renamed into place).
    void Control(const std::string& json) const;
    // The token requests so far, one line each ("refresh ok", ...).
    std::vector<std::string> Requests() const;
    std::vector<std::string> Issued() const;
    // The newest refresh token issued ("" when none was).
    std::string LastRefreshToken() const;

private:
    std::string dir_;
    uint16_t tls_port_ = 0;
    uint16_t plain_port_ = 0;
    bool ok_ = false;
    std::unique_ptr<Subprocess> process_;
};
