#include "PeerCredentials.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

bool GetPeerIdentity(int fd, PeerIdentity* identity)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    identity->pid = credentials.pid;
    identity->uid = credentials.uid;
    return true;
}

bool PeerHasUid(int fd, uid_t uid, PeerIdentity* identity)
{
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

}   // namespace

std::string PrivateDirectoryProblem(const std::string& dir, uid_t uid)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return dir + ": " + strerror(errno);
    if (S_ISLNK(st.st_mode))
        return dir + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return dir + " is not a directory";
    if (std::string owner = OwnerProblem(dir, st, uid); !owner.empty())
        return owner;
    if ((st.st_mode & 077) != 0)
        return dir + " is open to other users";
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
