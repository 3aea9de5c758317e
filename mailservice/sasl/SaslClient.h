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
//
// SCRAM makes the client derive a key from the password with as many
// iterations as the server names (untrusted): libgsasl never does that
// itself here. It asks for the salted password (the property
// GSASL_SCRAM_SALTED_PASSWORD, through the library's callback), and
// SaltedPassword computes it, after the count is checked against
// kMaxScramIterations, and only while the stop request has not come and
// the deadline has not passed (Limits). What else the server controls is
// bounded before it gets here: a challenge is one line of at most
// Pop3Reader::kMaxLine bytes (so are the nonce and the salt in it, each
// hashed once), and Pop3Session takes at most 8 challenges.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/sasl/SaltedPassword.h>

#include <kit/support/Secret.h>

#include <cstdint>
#include <string>
#include <string_view>

typedef struct Gsasl_session Gsasl_session;

class SaslClient {
public:
    // The most SCRAM iterations a server may ask for. RFC 7677 asks for at
    // least 4096, and that is what Dovecot, Cyrus SASL and PostgreSQL use
    // by default; MongoDB uses 15000, and password-hashing advice for
    // PBKDF2-HMAC-SHA-256 runs to 600000. A million is far above what mail
    // servers use and costs about a third of a second of one core here
    // (SaltedPassword); a count above it is refused before any work
    // (B_MAIL_ACCESS_ERROR), as vexamund-maild.toml(5) says.
    static constexpr uint64_t kMaxScramIterations = 1000000;

    // mechanism in upper case, as the server names it.
    // The client keeps its own copy of `secret`, wiped when it goes.
    // `limits` end a SCRAM key derivation (see interrupted()).
    SaslClient(std::string mechanism, const std::string& user, std::string_view secret, const std::string& host,
               int port, SaltedPassword::Limits limits = {});
    ~SaslClient();
    SaslClient(const SaslClient&) = delete;
    SaslClient& operator=(const SaslClient&) = delete;

    // Whether the mechanism can be used here (libgsasl supports it).
    static bool Supported(const std::string& mechanism);
    // `in` in base64 (RFC 4648), as every SASL message goes on the wire.
    // The result holds the secret when `in` does: the caller wipes it.
    static std::string Base64(std::string_view in);
    // Whether the server's next line after the initial response is its
    // final answer (+OK or -ERR), never a "+ " challenge, whatever the
    // outcome: PLAIN. SCRAM always asks for more; OAUTHBEARER and XOAUTH2
    // send a challenge with their error report.
    static bool OneStep(const std::string& mechanism);

    // The initial response (base64, never empty). Failure: B_MAIL_ACCESS_ERROR.
    Result<std::string> Start();
    // The response (base64, may be empty) to one server challenge (base64).
    // A challenge that does not decode, a SCRAM iteration count above
    // kMaxScramIterations, or a SCRAM server proof that is wrong, fails
    // (B_MAIL_ACCESS_ERROR): the caller then cancels the exchange with "*".
    Result<std::string> Step(std::string_view challenge);
    // After a failed Step(): kStopped or kTimedOut when the stop request or
    // the deadline ended the key derivation (the session ends at once);
    // kDone otherwise.
    SaltedPassword::Outcome interrupted() const { return interrupted_; }

    // For SCRAM: the server has proven that it knows the password. The
    // other mechanisms prove nothing about the server (always true).
    bool ServerVerified() const { return verified_; }
    const std::string& mechanism() const { return mechanism_; }

private:
    friend struct SaslCallback; // the library's callback, in SaslClient.cpp
    // GSASL_SCRAM_SALTED_PASSWORD for the session, from the count and salt
    // libgsasl read from the server; a GSASL_* code. On failure problem_ or
    // interrupted_ says why.
    int DeriveSaltedPassword();

    std::string mechanism_;
    std::string user_;
    SecretString secret_;
    std::string host_;
    int port_;
    SaltedPassword::Limits limits_;
    Gsasl_session* session_ = nullptr;
    std::string problem_; // why DeriveSaltedPassword() refused
    SaltedPassword::Outcome interrupted_ = SaltedPassword::Outcome::kDone;
    bool verified_ = false;
    bool failed_ = false; // OAUTHBEARER: the server sent its error report
};
