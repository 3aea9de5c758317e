/*
 * Wraps one blocking OpenSSL connection over an IPv4 TCP socket, from connect through the
 * handshake to close. Read and Write use ssl_ without testing it, so they need a Connect that
 * succeeded. A failed step puts its reason in error_ and leaves what it had opened in fd_ and
 * ssl_, for Close or the destructor to release.
 */
#include <bench/limit/TlsClient.h>

#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

TlsClient::~TlsClient()
{
    // ssl_ is freed while server_ and own_context_ still exist. SSL_set_fd does not hand over
    // ownership of the socket, so it is closed separately.
    if (ssl_)
        SSL_free(ssl_);
    if (fd_ >= 0)
        ::close(fd_);
}

void TlsClient::SetError(const std::string& what)
{
    char text[256] = "";
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    error_ = what + (text[0] ? std::string(": ") + text : std::string());
    // Entries left in OpenSSL's queue would mislead SSL_get_error on a later call.
    ERR_clear_error();
}

bool TlsClient::Connect(const std::string& address, uint16_t port, const std::string& name, const std::string& ca_file)
{
    own_context_ = std::make_unique<TlsContext>();
    if (!own_context_->Load(ca_file, &error_))
        return false;
    return Connect(address, port, name, *own_context_);
}

bool TlsClient::Connect(const std::string& address, uint16_t port, const std::string& name, TlsContext& context)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + address;
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before SSL_connect, so the handshake's reads and writes are bounded too.
    timeval limit {kIoTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    server_ = name + ':' + std::to_string(port);
    ssl_ = SSL_new(context.get());
    // The first name tells the server which certificate to present; SSL_set1_host makes
    // verification match the certificate against it.
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1 ||
        SSL_set1_host(ssl_, name.c_str()) != 1) {
        SetError("cannot set up TLS");
        return false;
    }
    context.Attach(ssl_, &server_);
    if (SSL_connect(ssl_) != 1) {
        SetError("TLS handshake");
        return false;
    }
    return true;
}

size_t TlsClient::Read(char* buf, size_t size)
{
    size_t got = 0;
    int rc = SSL_read_ex(ssl_, buf, size, &got);
    if (rc == 1)
        return got;
    int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_ZERO_RETURN)
        error_ = "end of stream";
    else if (code == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
        error_ = "no answer within " + std::to_string(kIoTimeoutSeconds) + " s";
    else
        SetError("read");
    return 0;
}

bool TlsClient::Write(const char* data, size_t size)
{
    while (size > 0) {
        size_t done = 0;
        // One call may take only part of the data, so the loop goes on from where it stopped; size
        // 0 succeeds without a call.
        if (SSL_write_ex(ssl_, data, size, &done) != 1) {
            SetError("write");
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

void TlsClient::Close()
{
    if (ssl_) {
        // SSL_shutdown is an error before the handshake has finished. Errors from closing are
        // discarded, so error_ keeps its earlier reason.
        if (SSL_is_init_finished(ssl_))
            SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting both handles makes a second Close, or the destructor, do nothing.
        fd_ = -1;
    }
}
