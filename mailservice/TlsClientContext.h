// TlsClientContext: the OpenSSL client context every TLS connection of the
// service starts from, built once and shared.
//
// Building a context that trusts the system store parses the whole CA
// bundle (tens of milliseconds of CPU), so a context is made once per extra
// CA file and kept for the life of the process: Shared() hands out the same
// context to every caller asking for the same file in the same state. A CA
// file that is replaced or changed on disk (inode, size or mtime) gets a
// fresh context on the next call; a file that cannot be loaded is never
// cached, so it is tried again next time.
//
// What is in the context applies to every connection: the system trust
// store plus the extra CA file, peer verification required, TLS 1.2 or
// later. What is per connection (host or IP to verify, SNI) belongs on the
// SSL object (see TlsStream::StartTls), never here.
//
// Thread-safe: Shared() locks, and a configured SSL_CTX is only read after
// (SSL_new from several threads at once is safe). The context is freed when
// the last holder lets go.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

class TlsClientContext {
public:
    // The context for `ca_file` (empty: system store only). nullptr when it
    // cannot be built, with the reason in *error.
    static std::shared_ptr<TlsClientContext> Shared(const std::string& ca_file, std::string* error);

    // Empty when `ca_file` is a file the contexts can load certificates
    // from (PEM, at least one certificate); else why not. Loads only that
    // file (not the system store), so it is cheap enough for a start-up check.
    static std::string CheckCaFile(const std::string& ca_file);

    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* get() const { return ctx_; }

private:
    explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
    static std::shared_ptr<TlsClientContext> Build(const std::string& ca_file, std::string* error);

    SSL_CTX* ctx_;   // owned
};
