// PkceCode: the secrets of one browser sign-in (RFC 7636, RFC 6749
// section 10.12): a code_verifier of 32 random bytes (43 characters of
// base64url), its S256 code_challenge, and a state value that the redirect
// must bring back. The verifier never leaves this process except to the
// token endpoint; the challenge and the state go into the address the
// browser opens.
#pragma once

#include <kit/support/Secret.h>

#include <string>

class PkceCode {
public:
    // Random from OpenSSL; ok() is false when it had none to give.
    PkceCode();

    bool ok() const { return ok_; }
    const SecretString& verifier() const { return verifier_; }
    const std::string& challenge() const { return challenge_; }
    const std::string& state() const { return state_; }

    // base64url without padding (RFC 4648 section 5).
    static std::string Base64Url(const unsigned char* data, size_t size);

private:
    bool ok_ = false;
    SecretString verifier_;
    std::string challenge_;
    std::string state_;
};
