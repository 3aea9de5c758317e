// TestCa: a throw-away certificate authority for tests, made with the
// `openssl` command-line tool inside a directory the caller owns.
//
// The constructor makes the CA key and certificate (EC P-256). Issue() makes
// a server certificate signed by it; SelfSigned() makes one that no CA
// vouches for (for "untrusted certificate" tests). Key files are 0600.
// Failures abort the test binary with a message: there is nothing useful a
// test could do without its certificates.
#pragma once

#include <string>

class TestCa {
public:
    struct Pair {
        std::string cert; // PEM certificate path
        std::string key;  // PEM private key path (unencrypted, 0600)
    };

    // Makes `dir`/ca.pem and `dir`/ca.key; `dir` must exist.
    explicit TestCa(std::string dir);

    const std::string& ca_file() const { return ca_cert_; } // CA bundle for clients

    // A leaf for `name` with subjectAltName DNS:`name` plus any extra SAN
    // entries (default adds IP:127.0.0.1), signed by this CA. Files are
    // `dir`/<stem>.pem and .key.
    Pair Issue(const std::string& stem = "server", const std::string& name = "localhost",
               const std::string& extra_san = "IP:127.0.0.1") const;

    // A self-signed leaf for `name` (with the same SAN form), not signed by
    // this CA, so a client that trusts only ca_file() rejects it.
    Pair SelfSigned(const std::string& stem = "selfsigned", const std::string& name = "localhost",
                    const std::string& extra_san = "IP:127.0.0.1") const;

private:
    std::string Config(const std::string& stem, const std::string& name, const std::string& extra_san, bool ca) const;
    std::string dir_;
    std::string ca_cert_;
    std::string ca_key_;
};
