// TlsStream: one TCP connection to a server, optionally upgraded to TLS
// (OpenSSL), with every wait bounded by poll() on a non-blocking socket.
//
// Every call that can fail gives a Result (Result.h): its message says why
// for the log and the user, its status is a code from MailDefs.h:
// B_MAIL_UNKNOWN_HOST when the name does not
// resolve or no address accepts the connection within the connect timeout;
// B_MAIL_ACCESS_ERROR for TLS failures (untrusted or mismatched
// certificate included), timeouts and broken connections once connected.
//
// Certificates are always verified: the system store plus an optional
// extra CA file, from the context shared by every connection
// (TlsClientContext, loaded once per CA file); the host name is checked with SSL_set1_host (SNI sent), an
// IP literal with X509_VERIFY_PARAM_set1_ip_asc. A session kept from an
// earlier connection to the same host and port is offered for resumption;
// when the server resumes it, the certificate chain the session holds is
// checked again against the host and the clock, and verified again against
// the trust store unless the shared context verified these very
// certificates before (TlsClientContext::StillValid: the same certificates
// against the same store give the same answer but for their dates), so a
// resumed connection passes exactly the checks a full handshake does.
// Name resolution uses getaddrinfo(), which has the resolver's own time
// limits.
// SIGPIPE is held off during writes, so a closed peer gives an error code,
// never a signal.
#pragma once

#include <mailservice/common/Result.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

typedef struct ssl_st SSL;
typedef struct x509_st X509;
class TlsClientContext;
struct TlsPeer;

class TlsStream {
public:
    TlsStream() = default;
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Resolves `host` and connects to the first address that answers.
    Result<void> Connect(const std::string& host, uint16_t port, int timeout_s);
    // What Connect does, without a stream: a connected non-blocking socket
    // that the caller then owns, or B_MAIL_UNKNOWN_HOST and the reason. A
    // readable cancel_fd (see SetCancel) ends the wait for the connection
    // at once (B_MAIL_ACCESS_ERROR, "stopped").
    static Result<int> Dial(const std::string& host, uint16_t port, int timeout_s, int cancel_fd = -1);
    // Takes over a socket that Dial connected (closing any earlier one).
    void Adopt(int fd);
    // TLS handshake on the connected socket, verifying the certificate for
    // `host` (a name, or an IP literal when is_ip).
    Result<void> StartTls(const std::string& host, bool is_ip, const std::string& ca_file, int timeout_s);

    // Reads what is there (up to n bytes), waiting at most timeout_ms.
    // The byte count (> 0), or 0 on end of stream; fails on an error or
    // a timeout.
    Result<size_t> Read(char* buf, size_t n, int timeout_ms);
    // Writes all n bytes or fails within timeout_ms per wait.
    Result<void> WriteAll(const char* data, size_t n, int timeout_ms);

    // A descriptor (not owned; -1: none) that ends every wait of this
    // stream at once when it becomes readable: the call then fails with
    // failure() == kCancelled. Connect, the TLS handshake, Read and
    // WriteAll all watch it.
    void SetCancel(int fd) { cancel_fd_ = fd; }

    // What kind of failure the last failing call met (its Result says why
    // in words).
    enum class Failure { kNone, kTimeout, kCancelled, kBroken };
    Failure failure() const { return failure_; }

    bool tls() const { return ssl_ != nullptr; }
    // Whether the last StartTls resumed an earlier session.
    bool resumed() const { return resumed_; }
    bool peer_is_loopback() const { return loopback_; }
    // The address connected to, "192.0.2.1 port 995"; empty when none.
    const std::string& peer_address() const { return peer_address_; }
    // After StartTls, also a failed one: the server's TLS side in words.
    TlsPeer peer() const;
    // StartTls failed because the server answered in something other than
    // TLS (a plaintext port).
    bool answered_not_tls() const { return not_tls_; }
    // The last StartTls got an answer in TLS: it worked, or it failed on
    // the certificate or on a TLS-level refusal (an alert). False when the
    // server said nothing in time, closed, or answered in something else.
    bool answered_tls() const { return tls_answer_; }
    void Close();

private:
    int Wait(short events, int timeout_ms); // 1 ready, 0 timeout, -1 error, -2 cancelled
    static std::string ConnectError(const std::string& where, int err);
    std::string TlsError(const char* what) const; // `what` and OpenSSL's reason; clears its error queue
    Result<void> VerifyResumedChain();
    bool HostMatches(X509* leaf) const;

    int fd_ = -1;
    std::shared_ptr<TlsClientContext> ctx_; // shared; kept while ssl_ lives
    SSL* ssl_ = nullptr;
    std::string peer_; // session key of ssl_'s server; outlives ssl_
    uint16_t peer_port_ = 0;
    bool resumed_ = false;
    bool loopback_ = false;
    int cancel_fd_ = -1;
    Failure failure_ = Failure::kNone;
    bool not_tls_ = false;
    bool tls_answer_ = false;
    std::string peer_address_;
    std::string verify_host_;
    bool verify_is_ip_ = false;
};
