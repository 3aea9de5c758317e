// TestCa: the one way tests make certificates: a throw-away certificate
// authority in a directory the caller owns, and the leaves it signs, made
// with the OpenSSL API (EC P-256 keys, SHA-256 signatures).
//
// The constructor makes the CA key and certificate. Issue() makes a server
// certificate signed by it; SelfSigned() makes one that no CA vouches for
// (for "untrusted certificate" tests). Forge() makes the kinds a server
// should never present: expired or not yet valid, self-signed, names with
// an embedded NUL ("localhost\0.evil", the classic trick against clients
// that compare names as C strings). Key files are 0600 and unencrypted.
// Issue, SelfSigned and the constructor abort the test binary with a
// message when they fail: there is nothing useful a test could do without
// its certificates.
#pragma once

#include <string>

class TestCa {
public:
    struct Pair {
        std::string cert; // PEM certificate path
        std::string key;  // PEM private key path (unencrypted, 0600)
    };

    // What a forged leaf says, and nothing more (no extension but the
    // subjectAltName).
    struct Leaf {
        std::string common_name = "localhost"; // may hold NUL bytes
        std::string dns_name = "localhost";    // subjectAltName DNS entry; may hold NUL bytes; empty = none
        long valid_from_s = -3600;             // relative to now
        long valid_until_s = 86400;
        bool self_signed = false; // else signed by this CA
    };

    // Makes `dir`/ca.pem and `dir`/ca.key; `dir` must exist.
    explicit TestCa(std::string dir);

    const std::string& ca_file() const { return ca_cert_; } // CA bundle for clients
    const std::string& ca_key() const { return ca_key_; }

    // A leaf for `name` with subjectAltName DNS:`name` plus any extra SAN
    // entries (default adds IP:127.0.0.1), signed by this CA. Files are
    // `dir`/<stem>.pem and .key.
    Pair Issue(const std::string& stem = "server", const std::string& name = "localhost",
               const std::string& extra_san = "IP:127.0.0.1") const;

    // A self-signed leaf for `name` (with the same SAN form), not signed by
    // this CA, so a client that trusts only ca_file() rejects it.
    Pair SelfSigned(const std::string& stem = "selfsigned", const std::string& name = "localhost",
                    const std::string& extra_san = "IP:127.0.0.1") const;

    // Writes a new key and a certificate as `leaf` says to `cert_out` and
    // `key_out`; false with *error set on failure.
    bool Forge(const Leaf& leaf, const std::string& cert_out, const std::string& key_out, std::string* error) const;

    // The PEM certificate a TLS server on 127.0.0.1:port presents (the
    // openssl s_client tool); "" when none.
    static std::string Served(unsigned port, const std::string& work_dir);

private:
    std::string dir_;
    std::string ca_cert_;
    std::string ca_key_;
};
