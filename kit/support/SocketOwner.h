// SocketOwner: whether a local (Unix) stream socket is this user's own, for
// a client that must not hand anything to another user's process.
//
// Two checks, both against the effective uid of the calling process:
// - CheckDirectory, before connecting: the socket's directory, looked at
//   with lstat (a symbolic link is refused), must be a directory, and the
//   socket file must be a socket (not a link) that belongs to this user.
//   With kPrivate the directory must belong to this user and give group and
//   others no access at all (a directory of our own, such as
//   $XDG_RUNTIME_DIR/vexamund); with kShared (a path the user chose) it may
//   belong to this user or root, but must not be writable by others unless
//   it has the sticky bit.
// - CheckPeer, after connecting and before sending: the process that listens
//   (SO_PEERCRED) runs as this user.
//
// Each returns kOwn when the socket may be used. kAbsent (CheckDirectory
// only) means there is no socket or directory at the path: nobody serves
// it, which is not a fault to report. kRefused comes with one line for the
// user in *problem that names the path and its owner (no trailing
// newline). Thread-safe; reads only file metadata.
#pragma once

#include <string>
#include <sys/types.h>

class SocketOwner {
public:
    enum class Directory { kPrivate, kShared };
    enum class Verdict { kOwn, kAbsent, kRefused };

    static Verdict CheckDirectory(const std::string& socket_path, Directory rule, std::string* problem);
    static Verdict CheckPeer(int fd, const std::string& socket_path, std::string* problem);

    // The uid and pid of the process at the other end of a connected Unix
    // socket; false when the kernel does not say.
    static bool PeerOf(int fd, uid_t* uid, pid_t* pid);
};
