// TlsContext: one OpenSSL client context for the limit programs, trusting
// only the CA file given, and a store of the TLS sessions each server
// issued, so that later connections to the same server can resume one.
//
// Sessions are kept only from connections whose certificate was verified.
// A TLS 1.3 session (ticket) is handed out once; a TLS 1.2 session is kept
// and offered again until the server issues a newer one. Not thread-safe:
// one program thread connects at a time.
#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <string>

class TlsContext {
public:
    TlsContext() = default;
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Builds the context. False with *error set.
    bool Load(const std::string& ca_file, std::string* error);

    SSL_CTX* get() const { return ctx_; }

    // Prepares `ssl` for a connection to `server` (any key naming it, e.g.
    // "name:port"): offers a session kept for it, and keeps the sessions
    // this connection receives under the same key. `server` must outlive
    // `ssl`.
    void Attach(SSL* ssl, const std::string* server);

private:
    static int NewSession(SSL* ssl, SSL_SESSION* session); // OpenSSL's callback
    void Keep(const std::string& server, SSL_SESSION* session);
    SSL_SESSION* Take(const std::string& server); // a reference for the caller, or null

    static constexpr size_t kPerServer = 4;

    SSL_CTX* ctx_ = nullptr;
    std::map<std::string, std::deque<SSL_SESSION*>> sessions_;
};
