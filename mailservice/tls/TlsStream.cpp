/*
 * Carries a TCP connection, plain or under TLS, with timeouts and a way to cancel from another
 * descriptor. Connect() gets a socket from Dial() and hands it to Adopt(); StartTls() may then put
 * an SSL on top, after which Read() and WriteAll() go through that instead of the socket. The
 * socket is non-blocking: each operation is tried first, and Wait() polls when it cannot go on. A
 * failing call leaves its kind in failure_, which means nothing after a success. Close() returns
 * the stream to the unconnected state.
 */
#include <mailservice/tls/TlsStream.h>

#include <mailservice/tls/TlsClientContext.h>
#include <mailservice/tls/TlsPeer.h>

#include <kit/mailwire/MailDefs.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever". A deadline already
// past gives 0, which still checks once whether the descriptor is ready.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

constexpr int kCancelled = -2;

// 1 when `fd` is ready for `events`, 0 on timeout, -1 on error,
// kCancelled when cancel_fd (if any) became readable first.
int WaitFor(int fd, short events, int timeout_ms, int cancel_fd = -1)
{
    pollfd pfd[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    for (;;) {
        // Without a cancel descriptor only the first entry is passed, so the second one with its
        // -1 is not looked at.
        int r = ::poll(pfd, cancel_fd >= 0 ? 2 : 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // Looked at before the result for `fd`, so a cancel wins when both are ready. Any event
        // counts, also the other end of a pipe being closed.
        if (cancel_fd >= 0 && pfd[1].revents != 0)
            return kCancelled;
        // 1 also covers an error or hang-up on `fd`; the caller learns which from its next call on
        // the socket.
        return r == 0 ? 0 : 1;
    }
}

// "192.0.2.1 port 995", "[2001:db8::1] port 995".
std::string AddressText(const sockaddr* sa, socklen_t len)
{
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    // The numeric flags keep this from doing a reverse DNS lookup, which could block.
    if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string h = host;
    return (sa->sa_family == AF_INET6 ? "[" + h + "]" : h) + " port " + serv;
}

// Handshake failures that mean the other end does not speak TLS at all
// (a plain POP3 greeting was read as a TLS record).
bool NotTlsAnswer(unsigned long e)
{
    // Reason codes are numbered separately in each OpenSSL library, so they can be compared only
    // once the library is known.
    if (ERR_GET_LIB(e) != ERR_LIB_SSL)
        return false;
    int reason = ERR_GET_REASON(e);
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_RECORD_LENGTH_MISMATCH;
}

bool IsLoopback(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// Holds SIGPIPE pending for this thread during a write and drops it after,
// so writing to a closed connection is an EPIPE error and not a signal.
class SigpipeGuard {
public:
    // Notes first whether a SIGPIPE was already waiting; that one belongs to someone else, and the
    // destructor must leave it. The mask is per thread, so the guard has to be destroyed on the
    // thread that made it.
    SigpipeGuard()
    {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old_);
    }
    ~SigpipeGuard()
    {
        // The signal must be taken off before the old mask comes back, or it would be delivered at
        // that moment. With a zero timeout sigtimedwait() returns at once when none is pending,
        // which ends the loop.
        if (!already_pending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero {0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) { }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_ {};
    bool already_pending_ = false;
};

} // namespace

TlsStream::~TlsStream()
{
    Close();
}

// May be called at any time and more than once. The SSL goes before ctx_ because NewSession()
// reaches the context through a raw pointer, and before the socket because the close_notify still
// needs it. SSL_free() leaves the descriptor open, as SSL_set_fd() does not hand it over.
void TlsStream::Close()
{
    if (ssl_) {
        // A close_notify, without waiting for the server's: OpenSSL keeps a
        // session resumable only when the connection was closed this way
        // (a fatal error has already marked it not resumable).
        if (fd_ >= 0 && SSL_is_init_finished(ssl_)) {
            SigpipeGuard guard;
            ERR_clear_error();
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ctx_.reset();
    peer_address_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int TlsStream::Wait(short events, int timeout_ms)
{
    return WaitFor(fd_, events, timeout_ms, cancel_fd_);
}

std::string TlsStream::ConnectError(const std::string& where, int err)
{
    if (err == ECONNREFUSED)
        return "connection refused by " + where +
               ": no server listens there; check the port in the account's host "
               "(995 for TLS, pop3://name for STLS on 110)";
    return "cannot connect to " + where + ": " + std::strerror(err);
}

Result<void> TlsStream::Connect(const std::string& host, uint16_t port, int timeout_s)
{
    Close();
    failure_ = Failure::kNone;
    Result<int> dialed = Dial(host, port, timeout_s, cancel_fd_);
    if (!dialed.ok()) {
        // A cancel is recognised by the exact text "stopped" that Dial() returns, so the two must
        // change together. Other failures, a connect timeout included, become kBroken.
        failure_ = dialed.message() == "stopped" ? Failure::kCancelled : Failure::kBroken;
        return Result<void>::Fail(dialed.status(), dialed.message());
    }
    Adopt(dialed.value());
    return Result<void>::Ok();
}

// Returns a connected, non-blocking descriptor that the caller owns. The addresses are tried in
// the resolver's order and the first to connect wins. timeout_s applies to each address: two
// silent ones with 10 s take up to 20 s, and the name lookup comes on top.
Result<int> TlsStream::Dial(const std::string& host, uint16_t port, int timeout_s, int cancel_fd)
{
    // c_str() would end at the NUL, so a different name from the one in `host` would be looked up.
    if (host.find('\0') != std::string::npos)
        return Result<int>::Fail(B_MAIL_UNKNOWN_HOST, "bad host name");
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0)
        return Result<int>::Fail(B_MAIL_UNKNOWN_HOST, "cannot resolve " + host + ": " + gai_strerror(gai) +
                                                          ": check the host's spelling and the network");
    // Overwritten by each address that fails, so the message returned tells about the last one.
    std::string error = "no address accepted the connection";
    int connected = -1;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const std::string where = AddressText(ai->ai_addr, ai->ai_addrlen);
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // The usual result on a non-blocking socket: the connection is still being made.
        if (r < 0 && errno == EINPROGRESS) {
            int w = WaitFor(fd, POLLOUT, timeout_s * 1000, cancel_fd);
            if (w == kCancelled) {
                ::close(fd);
                ::freeaddrinfo(list);
                return Result<int>::Fail(B_MAIL_ACCESS_ERROR, "stopped");
            }
            if (w == 1) {
                // Becoming writable only means that the attempt is over. SO_ERROR tells how it
                // ended: 0 for connected, otherwise the errno of the failure.
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    r = 0;
                else
                    error = ConnectError(where, err);
            } else {
                error = "no answer from " + where + " within " + std::to_string(timeout_s) +
                        " s (connect_timeout): check the host and port, or a firewall";
            }
        } else if (r < 0) {
            error = ConnectError(where, errno);
        }
        if (r == 0) {
            connected = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(list);
    if (connected < 0)
        return Result<int>::Fail(B_MAIL_UNKNOWN_HOST, error);
    return Result<int>::Ok(connected);
}

// Takes ownership of `fd`, which must be connected and non-blocking, or the timeouts of Read() and
// WriteAll() would not hold. Close() comes first because it also clears peer_address_, which is
// set anew below.
void TlsStream::Adopt(int fd)
{
    Close();
    fd_ = fd;
    // Sends small writes at once instead of holding them back until earlier data is acknowledged,
    // which suits an exchange of short commands and replies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage peer {};
    socklen_t plen = sizeof peer;
    // When the peer cannot be read, the stream counts as not loopback, with an empty address and
    // port 0.
    const bool known = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
    loopback_ = known && IsLoopback(peer);
    peer_address_ = known ? AddressText(reinterpret_cast<sockaddr*>(&peer), plen) : std::string();
    not_tls_ = false;
    // StartTls() makes the port part of the session key, so that sessions of two services on one
    // host stay apart.
    peer_port_ = 0;
    if (known && peer.ss_family == AF_INET)
        peer_port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    else if (known && peer.ss_family == AF_INET6)
        peer_port_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
}

std::string TlsStream::TlsError(const char* what) const
{
    char buf[256] = {0};
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    // Gives, for example, "TLS read failed: error:...", with the verification error in brackets
    // when there is one. The queue is emptied afterwards, so the next failure does not report this
    // one.
    std::string error = std::string(what) + (e ? std::string(": ") + buf : std::string());
    if (ssl_) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
            error += std::string(" (") + X509_verify_cert_error_string(v) + ")";
    }
    ERR_clear_error();
    return error;
}

// A resumed handshake carries no certificate check, so it is done here on the certificates kept in
// the session. The short way asks the context for a known chain; otherwise the chain is built and
// its signatures checked again. StartTls() forgets the peer's sessions when this fails.
Result<void> TlsStream::VerifyResumedChain()
{
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    // The same certificates this context verified before: what can have
    // changed since is the clock (StillValid) and which host they are for.
    if (leaf && ctx_->StillValid(chain) && HostMatches(leaf))
        return Result<void>::Ok();
    std::string error = "certificate not trusted";
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    // Each step runs only if the one before it succeeded. X509_STORE_CTX_free() below accepts
    // null, so one exit serves them all.
    bool ok = leaf && check && X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx_->get()), leaf, chain) == 1;
    if (ok) {
        // Sets the purpose to a TLS server; the connection's own parameters are then copied over
        // it, with the host and any test time set in StartTls().
        X509_STORE_CTX_set_default(check, "ssl_server");
        // The connection's own parameters: host or IP, depth, flags.
        ok = X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), SSL_get0_param(ssl_)) == 1 &&
             X509_verify_cert(check) == 1;
        // Lets the next resumption take the short way. It must run before X509_STORE_CTX_free(),
        // which releases the chain passed here.
        if (ok)
            ctx_->RememberVerified(chain, X509_STORE_CTX_get0_chain(check));
        if (!ok && X509_STORE_CTX_get_error(check) != X509_V_OK)
            error = std::string("certificate not trusted (") +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(check)) + ")";
    }
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    return ok ? Result<void>::Ok() : Result<void>::Fail(B_MAIL_ACCESS_ERROR, error);
}

bool TlsStream::HostMatches(X509* leaf) const
{
    // The same test, with the same flags, as the verification's host check.
    if (verify_is_ip_)
        return X509_check_ip_asc(leaf, verify_host_.c_str(), 0) == 1;
    return X509_check_host(leaf, verify_host_.data(), verify_host_.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

// Runs once per connection: it refuses a stream that already has an SSL. After a failed handshake
// the SSL stays, so that peer() can still describe the server; Close() or Connect() is needed
// before another try. timeout_s covers the whole handshake, not each wait.
Result<void> TlsStream::StartTls(const std::string& host, bool is_ip, const std::string& ca_file, int timeout_s)
{
    auto fail = [](std::string why) { return Result<void>::Fail(B_MAIL_ACCESS_ERROR, std::move(why)); };
    failure_ = Failure::kBroken; // until it is known to be a timeout or a stop
    not_tls_ = false;
    tls_answer_ = false;
    if (fd_ < 0 || ssl_)
        return fail("no connection for TLS");
    ERR_clear_error();
    if (host.empty() || host.find('\0') != std::string::npos)
        return fail("bad host name for certificate check");
    // Kept for HostMatches() and for peer(), which need them after this call has returned.
    verify_host_ = host;
    verify_is_ip_ = is_ip;
    Result<std::shared_ptr<TlsClientContext>> context = TlsClientContext::Shared(ca_file);
    if (!context.ok())
        return Result<void>::Fail(context.status(), context.message());
    ctx_ = std::move(context.value());
    ssl_ = SSL_new(ctx_->get());
    if (!ssl_)
        return fail(TlsError("TLS setup failed"));
    // "*.example.org" still matches mail.example.org, but "m*.example.org" does not.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (std::optional<time_t> at = TlsClientContext::CheckTime())
        X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl_), *at);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries DNS names only. For a name both are set.
    if (is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
            return fail(TlsError("bad IP address for certificate check"));
    } else {
        if (SSL_set1_host(ssl_, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1)
            return fail(TlsError("bad host name for certificate check"));
    }
    resumed_ = false;
    // A member and not a local, because SetPeer() stores its address in the SSL. No earlier SSL
    // can still point at it, since ssl_ was null on entry.
    peer_ = TlsClientContext::PeerKey(host, is_ip, peer_port_);
    ctx_->SetPeer(ssl_, &peer_);
    SSL_set_fd(ssl_, fd_);
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        int r = SSL_connect(ssl_);
        if (r == 1)
            break;
        int e = SSL_get_error(ssl_, r);
        // TLS may need either direction at any step, so OpenSSL says what to wait for. 0 stands
        // for any other result, which ends the handshake.
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!ev) {
            // Asked first, because a refused certificate has a far more useful explanation than
            // the general handshake error. It also shows that the server does speak TLS.
            if (SSL_get_verify_result(ssl_) != X509_V_OK) {
                tls_answer_ = true;
                std::string problem = TlsPeer::Problem(ssl_, host);
                ERR_clear_error();
                return fail(std::move(problem));
            }
            // Peeks instead of taking the entry off, as TlsError() below still has to report it.
            not_tls_ = NotTlsAnswer(ERR_peek_error());
            // An error from OpenSSL's SSL library that does not look like another protocol, for
            // example an alert, counts as an answer in TLS.
            tls_answer_ = !not_tls_ && e == SSL_ERROR_SSL && ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL;
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                return fail("TLS handshake failed: the server closed the connection");
            return fail(TlsError(not_tls_ ? "TLS handshake failed: the server does not answer in TLS"
                                          : "TLS handshake failed"));
        }
        int w = Wait(ev, RemainingMs(deadline));
        if (w <= 0) {
            failure_ = w == kCancelled ? Failure::kCancelled : Failure::kTimeout;
            return fail(w == kCancelled ? "stopped" : "TLS handshake timed out");
        }
    }
    tls_answer_ = true;
    // A finished handshake does not prove that there was a certificate: without one the verify
    // result is still X509_V_OK, so its presence is tested too.
    if (SSL_get_verify_result(ssl_) != X509_V_OK || !SSL_get0_peer_certificate(ssl_)) {
        std::string problem = TlsPeer::Problem(ssl_, host);
        ERR_clear_error();
        return fail(std::move(problem));
    }
    resumed_ = SSL_session_reused(ssl_) == 1;
    // Saves the chain of a full handshake, which lets later resumed connections skip the signature
    // checks.
    if (!resumed_)
        ctx_->RememberVerified(SSL_get_peer_cert_chain(ssl_), SSL_get0_verified_chain(ssl_));
    if (resumed_) {
        if (Result<void> verified = VerifyResumedChain(); !verified.ok()) {
            // Without this, the next connection could offer a session of the same rejected
            // certificate and fail again, instead of doing a full handshake.
            ctx_->Forget(peer_);
            return verified;
        }
    }
    // Reached only when all checks have passed, so refused connections are in neither total.
    TlsClientContext::Count(resumed_);
    return Result<void>::Ok();
}

TlsPeer TlsStream::peer() const
{
    return TlsPeer::Describe(ssl_, verify_host_);
}

// Returns as soon as some bytes are there, often fewer than `n`; 0 means that the server ended the
// connection properly. timeout_ms covers the whole call. A timeout leaves the stream open.
Result<size_t> TlsStream::Read(char* buf, size_t n, int timeout_ms)
{
    auto fail = [](std::string why) { return Result<size_t>::Fail(B_MAIL_ACCESS_ERROR, std::move(why)); };
    failure_ = Failure::kBroken; // until it is known to be a timeout or a stop
    if (fd_ < 0)
        return fail("not connected");
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reads before it polls: OpenSSL may hold decrypted bytes from an earlier record, and the
    // socket would not show them as readable.
    for (;;) {
        short ev = POLLIN;
        if (ssl_) {
            // SSL_get_error() also looks at the thread's error queue, so an old entry could make a
            // plain "try again" look like a failure.
            ERR_clear_error();
            int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (r > 0)
                return Result<size_t>::Ok(static_cast<size_t>(r));
            int e = SSL_get_error(ssl_, r);
            // The server's close_notify. A connection that ends without one is reported as an
            // error, so cut-off data is not taken for complete.
            if (e == SSL_ERROR_ZERO_RETURN)
                return Result<size_t>::Ok(0);
            if (e == SSL_ERROR_WANT_WRITE)
                ev = POLLOUT;
            else if (e != SSL_ERROR_WANT_READ) {
                if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                    return fail("connection closed without TLS close");
                return fail(TlsError("TLS read failed"));
            }
        } else {
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r >= 0)
                return Result<size_t>::Ok(static_cast<size_t>(r));
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return fail(std::string("read: ") + std::strerror(errno));
        }
        int w = Wait(ev, RemainingMs(deadline));
        if (w == 0) {
            failure_ = Failure::kTimeout;
            return fail("server did not answer in time");
        }
        if (w < 0) {
            failure_ = w == kCancelled ? Failure::kCancelled : Failure::kBroken;
            return fail(w == kCancelled ? "stopped" : "poll failed");
        }
    }
}

// Returns success only when all `n` bytes have been handed over; after a failure, part of them may
// already have been sent. With `n` at 0 it succeeds at once on an open connection.
Result<void> TlsStream::WriteAll(const char* data, size_t n, int timeout_ms)
{
    auto fail = [](std::string why) { return Result<void>::Fail(B_MAIL_ACCESS_ERROR, std::move(why)); };
    failure_ = Failure::kBroken;
    if (fd_ < 0)
        return fail("not connected");
    // For the TLS branch, whose writes happen inside OpenSSL; the plain branch passes MSG_NOSIGNAL
    // itself.
    SigpipeGuard guard;
    while (n > 0) {
        // Set anew on each pass, so it limits how long the server may stall and not the whole
        // transfer. A large message may take longer as long as data keeps moving.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        short ev = POLLOUT;
        if (ssl_) {
            ERR_clear_error();
            // After a "try again" OpenSSL expects the same data once more; that holds because
            // `data` and `n` change only on success. Of 40000 bytes, a first call may take one
            // full record of 16384, leaving 23616 for the next passes.
            int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (r > 0) {
                data += r;
                n -= static_cast<size_t>(r);
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            // OpenSSL can need incoming data before it can write, so the wait turns to reading.
            if (e == SSL_ERROR_WANT_READ)
                ev = POLLIN;
            else if (e != SSL_ERROR_WANT_WRITE)
                return fail(TlsError("TLS write failed"));
        } else {
            ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (r > 0) {
                data += r;
                n -= static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return fail(std::string("write: ") + std::strerror(errno));
        }
        int w = Wait(ev, RemainingMs(deadline));
        if (w <= 0) {
            // Tells the three results of Wait() apart: 0 is a timeout, kCancelled a stop, and -1 a
            // failed poll().
            failure_ = w == 0 ? Failure::kTimeout : w == kCancelled ? Failure::kCancelled : Failure::kBroken;
            return fail(w == 0 ? "server did not take data in time" : w == kCancelled ? "stopped" : "poll failed");
        }
    }
    return Result<void>::Ok();
}
