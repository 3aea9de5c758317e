// MailConnection: one client connection to vexamund-maild, one request and
// its reply at a time.
//
// Every failure to talk to the service comes back as B_MAIL_NO_DAEMON: no
// socket file, nobody listening, the service closing or dying mid-call, a
// reply that does not come in time, or a reply that is not a well-formed
// frame answering the request that was sent. Nothing here raises SIGPIPE.
//
// Nothing is sent to a service that is not this user's own (PeerCredentials):
// the socket's directory and file must be ours (a private directory for the
// default path, see MailSocketPath), and the process listening must run as
// our effective uid. Otherwise Open returns B_MAIL_NO_DAEMON and writes one
// line to standard error naming the path and its owner.
#pragma once

#include <kit/mailwire/MailWire.h>

#include <cstdint>
#include <string>

class MailConnection {
public:
    MailConnection() = default;
    ~MailConnection(); // closes the connection
    MailConnection(const MailConnection&) = delete;
    MailConnection& operator=(const MailConnection&) = delete;

    // Connects to the Unix stream socket at `path` and checks whose it is;
    // private_dir asks for a directory of our own with no access for group
    // and others. Returns 0, or B_MAIL_NO_DAEMON at once when there is no
    // socket, nobody listens, or it is not ours (reported on stderr).
    int32_t Open(const std::string& path, bool private_dir);

    // Sends `request` (which may hold a password; the frame buffer is wiped
    // afterwards) and waits for its reply. With wait_forever false the reply
    // must arrive within kReplyTimeoutMs; with true there is no deadline
    // (CHECK and SEND end by the service's own I/O timeouts), but the
    // service's death still ends the wait. Returns 0 with *reply filled, or
    // B_MAIL_NO_DAEMON.
    int32_t Exchange(const mailwire::Request& request, mailwire::Reply* reply, bool wait_forever);

    // Whether the connection is open and has nothing waiting on it: the
    // service answers only what it is asked, so anything readable (its
    // close, above all) means the connection is no longer fit for a request.
    bool Idle() const;

    // Whether the last Exchange failed before a single byte of its reply
    // came: the service closed the connection without answering (it closes
    // a connection that waits for a request too long, or to make room, and
    // then never reads what comes after).
    bool Unanswered() const { return unanswered_; }

    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kReplyTimeoutMs = 60000;

private:
    int fd_ = -1;
    bool unanswered_ = false;
};
