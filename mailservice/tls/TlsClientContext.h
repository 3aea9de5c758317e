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
// Sessions for resumption (TLS 1.3 tickets, TLS 1.2 session tickets or
// IDs) are kept here too, one small set per server, so a later connection
// to the same server skips the full handshake. A server is the host as
// configured (name or IP literal) and the port; a session is only ever
// offered to that server and only through this context, so a changed CA
// file (another context) never reuses what an older one verified. Only
// sessions of connections whose certificate passed are kept, and a resumed
// connection has its certificate checked again (TlsStream::StartTls,
// RememberVerified). A
// TLS 1.3 ticket is offered once (RFC 8446 C.4); the server sends fresh
// ones on every connection.
//
// Thread-safe: Shared() and the session calls lock, and a configured
// SSL_CTX is only read after (SSL_new from several threads at once is
// safe). The context is freed when the last holder lets go.
#pragma once

#include <mailservice/common/Result.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;
typedef struct stack_st_X509 STACK_OF_X509;

class TlsClientContext {
public:
    // The context for `ca_file` (empty: system store only). When it cannot
    // be built: B_MAIL_ACCESS_ERROR and the reason.
    static Result<std::shared_ptr<TlsClientContext>> Shared(const std::string& ca_file);

    // Succeeds when `ca_file` is a file the contexts can load certificates
    // from (PEM, at least one certificate); else fails with why not (an
    // errno value). Loads only that file (not the system store), so it is
    // cheap enough for a start-up check.
    static Result<void> CheckCaFile(const std::string& ca_file);

    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* get() const { return ctx_; }

    // The key of a server for SetPeer.
    static std::string PeerKey(const std::string& host, bool is_ip, uint16_t port);
    // Marks `ssl` (made from this context) as a connection to `peer` and
    // offers it a session kept for that server, if any. Sessions the server
    // sends on `ssl` are kept for `peer` while `ssl` lives; `peer` must
    // outlive `ssl`.
    void SetPeer(SSL* ssl, const std::string* peer);
    // Forgets every session kept for `peer` (a resumed connection whose
    // certificate no longer passes).
    void Forget(const std::string& peer);

    // Chains a full verification through this context passed: `sent` what
    // the server sent (leaf first), `verified` the chain built from it up
    // to a trust anchor of this context. Verifying the same certificates
    // against the same trust store again gives the same answer but for the
    // clock, so for a resumed connection that presents one of them,
    // StillValid() stands for the signature checks: every certificate of
    // the verified chain must be within its validity period now. The host
    // or IP is checked by the caller on every connection. Up to
    // kMaxVerified chains are kept (the oldest goes first); a changed CA
    // file is another context, which starts with none.
    void RememberVerified(STACK_OF_X509* sent, STACK_OF_X509* verified);
    // True when `sent` is a chain RememberVerified() was given and every
    // certificate of its verified chain is valid at CheckTime().
    bool StillValid(STACK_OF_X509* sent);

    // The moment certificates are checked against: nullopt for the clock,
    // as always outside the tests. Every verification (the full handshake,
    // a resumed chain checked again, StillValid) uses it; TlsStream sets it
    // on each connection's verification parameters.
    static std::optional<time_t> CheckTime();
    // For tests only (no setting, option or variable reaches it): verify
    // as if the clock read `when`, or the clock again with nullopt. Lets a
    // test see a certificate expire without waiting for it.
    static void SetCheckTimeForTests(std::optional<time_t> when);

    // Handshakes finished since the process started, and how many of them
    // resumed a session (for the service's log).
    struct Counts {
        uint64_t handshakes = 0;
        uint64_t resumed = 0;
    };
    static void Count(bool resumed);
    static Counts Totals();

    static constexpr size_t kSessionsPerPeer = 2;
    static constexpr size_t kMaxPeers = 256;
    static constexpr size_t kMaxVerified = 64;

private:
    explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) { }
    static Result<std::shared_ptr<TlsClientContext>> Build(const std::string& ca_file);
    static int NewSession(SSL* ssl, SSL_SESSION* session);
    bool Keep(const std::string& peer, SSL_SESSION* session);
    SSL_SESSION* Take(const std::string& peer);

    SSL_CTX* ctx_; // owned
    std::mutex sessions_mutex_;
    std::map<std::string, std::deque<SSL_SESSION*>> sessions_; // owned references, newest last
    struct Verified {
        STACK_OF_X509* sent;     // owned (certificates up-referenced)
        STACK_OF_X509* verified; // owned
    };
    std::mutex verified_mutex_;
    std::deque<Verified> verified_; // newest last
};
