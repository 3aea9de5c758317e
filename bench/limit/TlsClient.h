// TlsClient: a blocking TLS connection to 127.0.0.1-style endpoints for the
// limit reader. The peer must present a certificate for `name` that chains
// to the CA bundle given; anything else fails the connection.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Connects to address:port and completes the handshake, checking the
    // certificate against ca_file for `name`. False with error() set.
    bool Connect(const std::string& address, uint16_t port, const std::string& name, const std::string& ca_file);

    // Reads what is available (at least one byte); 0 at end of stream or on
    // an error (error() says which).
    size_t Read(char* buf, size_t size);
    // Writes all of it; false on an error.
    bool Write(const char* data, size_t size);

    const std::string& error() const { return error_; }

private:
    void SetError(const std::string& what);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
};
