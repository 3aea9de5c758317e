// StlsInjectionServer: a scripted POP3 server on 127.0.0.1 for what no real
// server will do: right after "+OK Begin TLS negotiation" it sends more
// plaintext in the same packet, before the TLS handshake. A correct client
// throws those bytes away (they came before TLS, anyone could have sent
// them), completes the handshake, asks CAPA again and forgets what the
// plaintext CAPA said.
//
// Capabilities: before TLS "STLS" and "SASL PLAIN" only; after TLS "USER"
// only, so a client still using the old list tries AUTH. After TLS, USER
// is accepted and PASS is refused ("-ERR [AUTH]"). One connection, served
// on a background thread; the destructor stops it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StlsInjectionServer {
public:
    // `cert` and `key`: the PEM pair the server presents.
    StlsInjectionServer(std::string cert, std::string key, std::string injected);
    ~StlsInjectionServer();
    StlsInjectionServer(const StlsInjectionServer&) = delete;
    StlsInjectionServer& operator=(const StlsInjectionServer&) = delete;

    uint16_t port() const { return port_; }
    // Commands received before STLS and over TLS, in order; "<handshake
    // failed>" marks a handshake that did not complete.
    std::vector<std::string> plaintext_commands() const;
    std::vector<std::string> tls_commands() const;

private:
    void Serve();

    std::string cert_, key_, injected_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> plain_, tls_;
    std::thread thread_;
};
