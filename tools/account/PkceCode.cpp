/*
 * Makes the random values of one sign-in in the constructor, from a single draw split into
 * verifier and state, and turns bytes into text with the encoder that all three strings share.
 */
#include <tools/account/PkceCode.h>

#include <openssl/rand.h>
#include <openssl/sha.h>

std::string PkceCode::Base64Url(const unsigned char* data, size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds up to the exact unpadded length: 32 bytes give 130 / 3 = 43 characters, 16 give 22.
    out.reserve((size * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

PkceCode::PkceCode()
{
    unsigned char random[32 + 16];
    if (RAND_bytes(random, sizeof random) != 1)
        return;
    std::string verifier = Base64Url(random, 32);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The hash covers the encoded text, not the raw bytes, because the server hashes the verifier
    // string it is sent.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    challenge_ = Base64Url(digest, sizeof digest);
    state_ = Base64Url(random + 32, 16);
    verifier_.Assign(verifier);
    OPENSSL_cleanse(random, sizeof random);
    // Set last, so a failed draw leaves it false.
    ok_ = true;
}
