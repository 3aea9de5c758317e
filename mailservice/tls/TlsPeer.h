// TlsPeer: what a TLS connection tells about the server, in words: the
// protocol version and cipher, and the certificate's subject, issuer,
// names and expiry; and, when the certificate was refused, why and what
// to set (Problem).
//
// Untrusted input: every certificate field comes from the server. Texts
// are made printable (Log::Printable) and bounded, so they are safe to log
// and to print.
#pragma once

#include <string>
#include <vector>

typedef struct ssl_st SSL;

struct TlsPeer {
    std::string version;          // "TLSv1.3"; empty before a handshake got that far
    std::string cipher;           // "TLS_AES_256_GCM_SHA384"
    bool finished = false;        // the handshake completed
    bool has_certificate = false; // the fields below are set
    std::string subject;          // one line, "CN=pop.example.org, O=..."
    std::string issuer;
    std::vector<std::string> names; // subjectAltName entries: "DNS:pop.example.org", "IP:192.0.2.1"
    std::string expires;            // "2027-01-31 12:00:00 UTC"
    bool trusted = false;           // the chain verified for the host
    std::string problem;            // when not trusted: cause and fix, one sentence

    // Describes the connection `ssl` (after a handshake, also a failed
    // one) that was to be verified for `host`.
    static TlsPeer Describe(SSL* ssl, const std::string& host);

    // Why the certificate of `ssl` was not trusted for `host`, and what
    // to set, for example "certificate for pop.example.org not trusted
    // (self-signed): add its CA with ca_file". Empty when it verified.
    static std::string Problem(SSL* ssl, const std::string& host);
};
