/*
 * Computes a SHA-256 over a message's header block, up to and including its first empty line, from
 * chunks of any size. Hex ends the computation and gives a result once.
 */
#include <mailservice/delivery/HeaderDigest.h>

#include <cstring>
#include <openssl/evp.h>

HeaderDigest::HeaderDigest() : ctx_(EVP_MD_CTX_new())
{
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

HeaderDigest::~HeaderDigest()
{
    EVP_MD_CTX_free(ctx_);
}

void HeaderDigest::Feed(const char* data, size_t n)
{
    if (done_ || !ok_)
        return;
    size_t end = n;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] != '\n') {
            at_line_start_ = false;
            continue;
        }
        // at_line_start_ outlives the call, so the two newlines may come in different chunks. For
        // "A: b\n\nhi", end becomes 6 and "hi" is not hashed.
        if (at_line_start_) { // an empty line: the header block ends with it
            end = i + 1;
            done_ = true;
            break;
        }
        at_line_start_ = true;
    }
    if (EVP_DigestUpdate(ctx_, data, end) != 1)
        ok_ = false;
}

std::string HeaderDigest::Hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1)
        return {};
    // Later calls to Hex return "" and Feed does nothing, as a finalised context takes no more
    // data.
    ok_ = false; // finalised
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}
