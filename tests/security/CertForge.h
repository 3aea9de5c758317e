// CertForge: server certificates made with the OpenSSL API at test time,
// including the kinds the openssl command line cannot easily make: one
// that expired yesterday, and names with an embedded NUL
// ("localhost\0.evil"), the classic trick against clients that compare
// names as C strings.
#pragma once

#include <string>

class CertForge {
public:
    struct Spec {
        std::string common_name = "localhost"; // may hold NUL bytes
        std::string dns_name = "localhost";    // subjectAltName DNS entry; may hold NUL bytes; empty = none
        long valid_from_s = -3600;             // relative to now
        long valid_until_s = 86400;
        bool self_signed = false; // else signed by the CA below
    };

    // `ca_cert` and `ca_key` are PEM files of the signing CA.
    CertForge(std::string ca_cert, std::string ca_key);

    // Writes a new EC P-256 key and its certificate as PEM; false with
    // *error set on failure. The key file is 0600.
    bool Make(const Spec& spec, const std::string& cert_out, const std::string& key_out, std::string* error) const;

    // The PEM certificate a TLS server on 127.0.0.1:port presents (the
    // openssl s_client tool); "" when none.
    static std::string Served(unsigned port, const std::string& work_dir);

private:
    std::string ca_cert_, ca_key_;
};
