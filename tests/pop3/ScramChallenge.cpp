/*
 * Decodes the base64 client-first message after the last space of the AUTH line, cuts the nonce
 * out of it, and encodes a challenge that extends that nonce.
 */
#include <tests/pop3/ScramChallenge.h>

#include <mailservice/sasl/SaslClient.h>

#include <algorithm>
#include <openssl/evp.h>

namespace {

std::string FromBase64(const std::string& in)
{
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0)
        return std::string();
    // EVP_DecodeBlock counts each '=' of the padding as a zero byte.
    const size_t padding = in.size() - std::min(in.size(), in.find_last_not_of('=') + 1);
    // "YQ==" decodes to n = 3 with padding 2, so one byte is kept. The min stops the subtraction
    // from wrapping below zero.
    out.resize(static_cast<size_t>(n) - std::min(static_cast<size_t>(n), padding));
    return out;
}

} // namespace

std::string ScramChallenge(const std::string& auth_line, const std::string& count)
{
    const std::string first = FromBase64(auth_line.substr(auth_line.rfind(' ') + 1));
    const size_t r = first.find(",r=");
    if (r == std::string::npos)
        return "-ERR no nonce\r\n";
    // The nonce runs from behind ",r=" to the next comma, or to the end when none follows.
    std::string nonce = first.substr(r + 3);
    nonce = nonce.substr(0, nonce.find(','));
    const std::string challenge =
        "r=" + nonce + "3rfcNHYJY1ZVvWVs7j,s=" + SaslClient::Base64("salt-of-the-user") + ",i=" + count;
    return "+ " + SaslClient::Base64(challenge) + "\r\n";
}
