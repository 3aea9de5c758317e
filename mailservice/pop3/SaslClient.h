// SaslClient: the client side of one SASL login (RFC 4422), as POP3's AUTH
// command carries it (RFC 5034): every message is base64 on the wire.
//
//   SCRAM-SHA-256, SCRAM-SHA-1  RFC 5802, 7677, through libgsasl; the
//                               server's final proof is checked
//   PLAIN                       RFC 4616, through libgsasl
//   OAUTHBEARER                 RFC 7628, the secret is an OAuth2 access token
//   XOAUTH2                     the same token in the older form some
//                               providers use: "user=U^Aauth=Bearer T^A^A"
//
// The secret (password or token) passes through here to libgsasl and into
// the responses, and nowhere else; the object wipes its copies.
#pragma once

#include "Result.h"

#include <Secret.h>

#include <string>
#include <string_view>

typedef struct Gsasl_session Gsasl_session;

class SaslClient {
public:
    // mechanism in upper case, as the server names it.
    // The client keeps its own copy of `secret`, wiped when it goes.
    SaslClient(std::string mechanism, const std::string& user, std::string_view secret, const std::string& host,
               int port);
    ~SaslClient();
    SaslClient(const SaslClient&) = delete;
    SaslClient& operator=(const SaslClient&) = delete;

    // Whether the mechanism can be used here (libgsasl supports it).
    static bool Supported(const std::string& mechanism);
    // `in` in base64 (RFC 4648), as every SASL message goes on the wire.
    // The result holds the secret when `in` does: the caller wipes it.
    static std::string Base64(std::string_view in);

    // The initial response (base64, never empty). Failure: B_MAIL_ACCESS_ERROR.
    Result<std::string> Start();
    // The response (base64, may be empty) to one server challenge (base64).
    // A challenge that does not decode, or a SCRAM server proof that is
    // wrong, fails: the caller then cancels the exchange with "*".
    Result<std::string> Step(std::string_view challenge);

    // For SCRAM: the server has proven that it knows the password. The
    // other mechanisms prove nothing about the server (always true).
    bool ServerVerified() const { return verified_; }
    const std::string& mechanism() const { return mechanism_; }

private:
    std::string mechanism_;
    std::string user_;
    SecretString secret_;
    std::string host_;
    int port_;
    Gsasl_session* session_ = nullptr;
    bool verified_ = false;
    bool failed_ = false; // OAUTHBEARER: the server sent its error report
};
