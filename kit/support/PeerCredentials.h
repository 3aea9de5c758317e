// PeerCredentials: checks that a local socket's other end, and the
// directory a socket lives in, belong to the expected user.
//
// Used on both ends of every Unix socket the kit opens: a server refuses a
// client of another uid, a client refuses a server of another uid, and
// neither trusts a socket inside a directory that someone else owns or can
// write to.
#pragma once

#include <string>
#include <sys/types.h>

struct PeerIdentity {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
};

// The kernel's record of who holds the other end of the connected Unix
// socket `fd` (SO_PEERCRED). False when it cannot be read.
bool GetPeerIdentity(int fd, PeerIdentity* identity);

// True when the other end of `fd` runs as `uid`. On false, *identity (when
// given) holds what was found (uid -1 when nothing could be read).
bool PeerHasUid(int fd, uid_t uid, PeerIdentity* identity = nullptr);

// Empty when `dir` is a directory (checked with lstat: a symbolic link does
// not count) owned by `uid` with no group or other access; otherwise a text
// for a log line that names the path and what is wrong with it, for example
// "/tmp/x belongs to uid 1001".
std::string PrivateDirectoryProblem(const std::string& dir, uid_t uid);

// The rule for a directory the user chose (not one of our own): a
// directory (lstat) owned by `uid` or root that others cannot write to,
// unless it has the sticky bit (as /tmp).
std::string SharedDirectoryProblem(const std::string& dir, uid_t uid);

// The same for a socket file: a socket (not a link) owned by `uid`.
std::string OwnSocketProblem(const std::string& path, uid_t uid);
