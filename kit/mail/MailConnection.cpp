#include <MailConnection.h>

#include <PeerCredentials.h>
#include <PosixFile.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

MailConnection::~MailConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

namespace {

// Whether nothing is at `path` (no service there, or never started).
bool Missing(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// One line on stderr for a socket that is not ours; nothing else is said.
void ReportForeign(const std::string& path, const std::string& problem)
{
    std::fprintf(stderr, "%s: not using the mail service at %s: %s\n", program_invocation_short_name, path.c_str(),
                 problem.c_str());
}

} // namespace

int32_t MailConnection::Open(const std::string& path, bool private_dir)
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return B_MAIL_NO_DAEMON;
    std::memcpy(address.sun_path, path.data(), path.size());

    // Checked before connecting, so that a stranger's directory is never
    // even entered; the peer is checked once connected.
    const uid_t me = geteuid();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Nothing there means nobody serves it: not a fault to report.
    if (Missing(dir))
        return B_MAIL_NO_DAEMON;
    std::string problem = private_dir ? PrivateDirectoryProblem(dir, me) : SharedDirectoryProblem(dir, me);
    if (problem.empty()) {
        if (Missing(path))
            return B_MAIL_NO_DAEMON;
        problem = OwnSocketProblem(path, me);
    }
    if (!problem.empty()) {
        ReportForeign(path, problem);
        return B_MAIL_NO_DAEMON;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return B_MAIL_NO_DAEMON;
    // Bounds connect() when the service's backlog is full, and every send.
    timeval timeout {kConnectTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return B_MAIL_NO_DAEMON;
    }
    if (PeerIdentity peer; !PeerHasUid(fd, me, &peer)) {
        ReportForeign(path, path + " is served by uid " + std::to_string(static_cast<long>(peer.uid)) + " (pid " +
                                std::to_string(peer.pid) + "), not by this user (uid " + std::to_string(me) + ")");
        close(fd);
        return B_MAIL_NO_DAEMON;
    }
    fd_ = fd;
    return 0;
}

bool MailConnection::ReceiveFirst(uint8_t* data, size_t size, int timeout_ms)
{
    pollfd p {fd_, POLLIN, 0};
    int ready;
    // The first byte alone, so that a close without an answer can be told apart.
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        unanswered_ = false; // no answer in time is not a close: the service may be at work
        return false;
    }
    ssize_t n;
    do {
        n = recv(fd_, data, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    unanswered_ = false;
    return ReceiveAll(data + 1, size - 1, timeout_ms);
}

bool MailConnection::ReceiveAll(uint8_t* data, size_t size, int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (size > 0) {
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
        pollfd p {fd_, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = recv(fd_, data, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false; // EOF: the service closed or died
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool MailConnection::Idle() const
{
    if (fd_ < 0)
        return false;
    pollfd p {fd_, POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

int32_t MailConnection::Exchange(const mailwire::Request& request, mailwire::Reply* reply, bool wait_forever)
{
    unanswered_ = true;
    if (fd_ < 0)
        return B_MAIL_NO_DAEMON;
    std::vector<uint8_t> frame = mailwire::EncodeRequest(request);
    bool sent = posix_file::SendAll(fd_, frame.data(), frame.size()) == 0;
    mailwire::Wipe(frame); // a SET's bytes carry the password: a byte buffer, not a record
    if (!sent)
        return B_MAIL_NO_DAEMON;

    const int timeout_ms = wait_forever ? -1 : kReplyTimeoutMs;
    uint8_t header_bytes[mailwire::kHeaderSize];
    mailwire::Header header;
    if (!ReceiveFirst(header_bytes, sizeof header_bytes, timeout_ms))
        return B_MAIL_NO_DAEMON;
    if (mailwire::DecodeReplyHeader(header_bytes, sizeof header_bytes, &header) != mailwire::WireError::kNone ||
        header.op != (request.op | mailwire::kReplyBit))
        return B_MAIL_NO_DAEMON;

    std::vector<uint8_t> payload(header.length);
    bool ok = ReceiveAll(payload.data(), payload.size(), timeout_ms) &&
              mailwire::DecodeReplyPayload(header, payload.data(), payload.size(), reply) == mailwire::WireError::kNone;
    mailwire::Wipe(payload); // a GET's bytes carry the password: a byte buffer, not a record
    return ok ? 0 : B_MAIL_NO_DAEMON;
}
