// HeaderDigest: a SHA-256 of a message's header block, fed with the
// message's text in pieces as it streams in (LF line ends, unstuffed).
//
// The header block is everything up to and including the first empty line
// (the whole text when it has none). The same digest comes from a RETR of
// the message and from "TOP n 0", so a message delivered without a usable
// UIDL can be recognised on the server by its header block alone.
#pragma once

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

class HeaderDigest {
public:
    HeaderDigest();
    ~HeaderDigest();
    HeaderDigest(const HeaderDigest&) = delete;
    HeaderDigest& operator=(const HeaderDigest&) = delete;

    void Feed(const char* data, size_t n); // bytes after the header block are ignored
    // 64 lower-case hex digits; "" when the digest could not be made.
    std::string Hex();

private:
    EVP_MD_CTX* ctx_ = nullptr;
    bool ok_ = false;
    bool done_ = false; // the empty line that ends the header block was seen
    bool at_line_start_ = true;
};
