#include <kit/mail/MailConnection.h>

#include <kit/mailwire/WireReader.h>
#include <kit/support/PeerCredentials.h>
#include <kit/support/PosixFile.h>

#include <cerrno>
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
    const mailwire::FrameRead read = mailwire::ReadReply(fd_, timeout_ms, request.op, reply);
    // No reply in time is not a close: the service may be at work.
    unanswered_ = !read.began && read.end != mailwire::FrameRead::kIdle;
    return read.end == mailwire::FrameRead::kFrame ? 0 : B_MAIL_NO_DAEMON;
}
