// TlsClient: a blocking TLS connection to 127.0.0.1-style endpoints for the
// limit programs. The peer must present a certificate for `name` that
// chains to the CA bundle given; anything else fails the connection. Every
// read and write of the socket gives up after kIoTimeoutSeconds.
#pragma once

#include <bench/limit/TlsContext.h>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // The same with a shared context: offers a session that `context` kept
    // for name:port and keeps the ones this connection receives.
    // `context` must outlive this object.
    bool Connect(const std::string& address, uint16_t port, const std::string& name, TlsContext& context);

    // Whether the handshake resumed a session.
    bool resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }
    // The protocol version negotiated, e.g. "TLSv1.3".
    std::string protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

    // Reads what is available (at least one byte); 0 at end of stream or on
    // an error (error() says which).
    size_t Read(char* buf, size_t size);
    // Writes all of it; false on an error.
    bool Write(const char* data, size_t size);

    // Sends close_notify (not waiting for the server's) and closes the
    // socket. OpenSSL keeps a session resumable only when its connection
    // ended this way.
    void Close();

    const std::string& error() const { return error_; }

    static constexpr int kIoTimeoutSeconds = 30;

private:
    void SetError(const std::string& what);

    int fd_ = -1;
    std::unique_ptr<TlsContext> own_context_; // for the CA-file form of Connect
    std::string server_;                      // the session store's key
    SSL* ssl_ = nullptr;
    std::string error_;
};
