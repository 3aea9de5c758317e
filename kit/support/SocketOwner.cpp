/*
 * Decides whether a Unix socket belongs to the calling user, from file metadata before connecting
 * and from the kernel's peer record afterwards. CheckDirectory tests the directory first and the
 * socket file second, and the first failed test ends it. Refusals go through Refuse, which stores
 * the reason if the caller gave a string and yields kRefused. A file's owner need not be the
 * process that listens on it, so neither check replaces the other.
 */
#include "SocketOwner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string DirectoryOf(const std::string& path)
{
    // A bare name lies in the current directory; "/s" lies in "/", where substr(0, 0) would give
    // an empty string.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Uid(uid_t uid)
{
    return "uid " + std::to_string(static_cast<unsigned long>(uid));
}

using Verdict = SocketOwner::Verdict;

Verdict Refuse(std::string* problem, std::string text)
{
    if (problem != nullptr)
        *problem = std::move(text);
    return Verdict::kRefused;
}

bool Missing(int error)
{
    // ENOTDIR means that an earlier part of the path is not a directory, so nothing can exist
    // below it: as absent as ENOENT.
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

SocketOwner::Verdict SocketOwner::CheckDirectory(const std::string& socket_path, Directory rule, std::string* problem)
{
    const uid_t me = geteuid();
    const std::string dir = DirectoryOf(socket_path);
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) {
        // Other errors, such as EACCES, do not show that the path is absent, so they are refused
        // with their cause.
        if (Missing(errno))
            return Verdict::kAbsent;
        return Refuse(problem, "cannot look at " + dir + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        return Refuse(problem, dir + " is a symbolic link (owner " + Uid(st.st_uid) + "), not a directory of " + Uid(me));
    if (!S_ISDIR(st.st_mode))
        return Refuse(problem, dir + " is not a directory (owner " + Uid(st.st_uid) + ")");
    if (rule == Directory::kPrivate) {
        if (st.st_uid != me)
            return Refuse(problem, dir + " belongs to " + Uid(st.st_uid) + ", not to this user (" + Uid(me) + ")");
        // Any bit for group or others is enough: 0710 leaves 010 and is refused, 0700 leaves 0.
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return Refuse(problem, dir + " (owner " + Uid(st.st_uid) + ") has mode " + mode +
                                       "; it must give group and others no access (chmod 700)");
        }
    } else {
        if (st.st_uid != me && st.st_uid != 0)
            return Refuse(problem, dir + " belongs to " + Uid(st.st_uid) + ", not to this user (" + Uid(me) + ") or root");
        // Write access for group or others is accepted only with the sticky bit: 01777 passes,
        // 0775 does not.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return Refuse(problem, dir + " (owner " + Uid(st.st_uid) + ") is writable by others");
    }

    // The directory's verdict is not enough: in a shared one such as /tmp other users can create
    // sockets too, so the file itself is checked.
    struct stat sock{};
    if (lstat(socket_path.c_str(), &sock) != 0) {
        if (Missing(errno))
            return Verdict::kAbsent;
        return Refuse(problem, "cannot look at " + socket_path + ": " + std::strerror(errno));
    }
    if (!S_ISSOCK(sock.st_mode))
        return Refuse(problem, socket_path + " is not a socket (owner " + Uid(sock.st_uid) + ")");
    // Stricter than the shared directory rule: a socket file of root is refused unless the caller
    // runs as root.
    if (sock.st_uid != me)
        return Refuse(problem, socket_path + " belongs to " + Uid(sock.st_uid) + ", not to this user (" + Uid(me) + ")");
    return Verdict::kOwn;
}

bool SocketOwner::PeerOf(int fd, uid_t* uid, pid_t* pid)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return false;
    // Either pointer may be null; on failure neither target is written.
    if (uid != nullptr)
        *uid = peer.uid;
    if (pid != nullptr)
        *pid = peer.pid;
    return true;
}

SocketOwner::Verdict SocketOwner::CheckPeer(int fd, const std::string& socket_path, std::string* problem)
{
    uid_t uid = 0;
    pid_t pid = 0;
    if (!PeerOf(fd, &uid, &pid))
        return Refuse(problem, "cannot learn who listens on " + socket_path + ": " + std::strerror(errno));
    // Compares with the effective uid, as CheckDirectory does, so both checks agree on who the
    // user is in a set-uid program.
    if (uid != geteuid())
        return Refuse(problem, socket_path + " is served by " + Uid(uid) + " (pid " + std::to_string(pid) +
                                   "), not by this user (" + Uid(geteuid()) + ")");
    return Verdict::kOwn;
}
