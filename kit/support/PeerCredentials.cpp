/*
 * Finds out who is at the other end of a Unix socket, and whether a directory or socket file has
 * the expected type, owner and mode. The peer functions ask the kernel; each path check takes one
 * lstat and tests that single result, type before owner, and returns the first problem as text. An
 * empty string means no problem, so a helper's answer can be passed straight on.
 */
#include <kit/support/PeerCredentials.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

bool GetPeerIdentity(int fd, PeerIdentity* identity)
{
    struct ucred credentials { };
    socklen_t length = sizeof credentials;
    // The kernel writes back the length it filled in; another size than the struct's counts as a
    // failure.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    identity->pid = credentials.pid;
    identity->uid = credentials.uid;
    return true;
}

bool PeerHasUid(int fd, uid_t uid, PeerIdentity* identity)
{
    // If the query fails, found keeps pid -1 and uid -1. The result also tests known, so a caller
    // that passes uid -1 gets no false match.
    PeerIdentity found;
    bool known = GetPeerIdentity(fd, &found);
    if (identity != nullptr)
        *identity = found;
    return known && found.uid == uid;
}

namespace {

std::string OwnerProblem(const std::string& path, const struct stat& st, uid_t uid)
{
    if (st.st_uid != uid)
        return path + " belongs to uid " + std::to_string(st.st_uid);
    return std::string();
}

std::string Mode(const struct stat& st)
{
    // Room for four octal digits and the terminator, as 07777 is the largest value printed.
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// Empty for a real directory; a symbolic link names its owner too.
std::string NotADirectory(const std::string& dir, const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return dir + " is a symbolic link (of uid " + std::to_string(st.st_uid) + ")";
    if (!S_ISDIR(st.st_mode))
        return dir + " is not a directory";
    return std::string();
}

} // namespace

std::string PrivateDirectoryProblem(const std::string& dir, uid_t uid)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return dir + ": " + strerror(errno);
    if (std::string kind = NotADirectory(dir, st); !kind.empty())
        return kind;
    if (std::string owner = OwnerProblem(dir, st, uid); !owner.empty())
        return owner;
    // 077 covers the group and other bits: 0750 leaves 050 and is reported, 0700 leaves 0.
    if ((st.st_mode & 077) != 0)
        return dir + " is open to other users (mode " + Mode(st) + ")";
    return std::string();
}

std::string SharedDirectoryProblem(const std::string& dir, uid_t uid)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return dir + ": " + strerror(errno);
    if (std::string kind = NotADirectory(dir, st); !kind.empty())
        return kind;
    // A directory of root skips the owner test, but the mode test below still applies to it.
    if (st.st_uid != 0)
        if (std::string owner = OwnerProblem(dir, st, uid); !owner.empty())
            return owner;
    // Mode 0777 is reported; 01777 passes, because the sticky bit stops users from removing or
    // renaming each other's entries.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return dir + " (uid " + std::to_string(st.st_uid) + ") is writable by other users (mode " + Mode(st) + ")";
    return std::string();
}

std::string OwnSocketProblem(const std::string& path, uid_t uid)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return path + ": " + strerror(errno);
    if (!S_ISSOCK(st.st_mode))
        return path + " is not a socket";
    return OwnerProblem(path, st, uid);
}
