/*
 * Claims a socket path for one process and opens a listening Unix socket there. Open() checks the
 * directory, takes the lock, clears a dead socket out of the way, then binds, listens and renames
 * the new socket into place; each step relies on the ones before it. The descriptors and the
 * socket file's device and inode stay in the object, and the destructor uses them to remove that
 * file and no other. A failed Open() leaves any lock it took to the destructor.
 */
#include <mailservice/server/SocketListener.h>

#include <mailservice/common/Log.h>

#include <kit/support/PosixFile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Errno(int e)
{
    return std::strerror(e);
}

// Fails on a path that leaves no room for the closing zero byte. On Linux sun_path has 108 bytes,
// so 107 is the longest path; the zeroing above supplies the terminator.
bool FillAddress(const std::string& path, sockaddr_un* address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// True when something accepts connections on `path`.
bool SomeoneListens(const sockaddr_un& address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Only a refused connection or a missing file proves that nobody listens. Any other error,
    // such as EACCES, counts as live, so the caller leaves that socket in place.
    bool live = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                (errno != ECONNREFUSED && errno != ENOENT);
    close(fd);
    return live;
}

} // namespace

SocketListener::~SocketListener()
{
    if (listen_fd_ >= 0) {
        struct stat st { };
        // The path may hold another file by now; device and inode tell whether it is still the one
        // Open() made. This runs before the lock is closed, so a successor that honours the lock
        // cannot be setting up its own socket meanwhile.
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
        close(listen_fd_);
    }
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

Result<int> SocketListener::PrepareDirectory(const std::string& dir, bool private_dir)
{
    // When dir is there but is no directory (or a link), the checks below
    // say what it is.
    const int made = posix_file::MakeDirectories(dir, 0700);
    struct stat st { };
    // lstat does not follow a link, so a symbolic link to a directory fails the S_ISDIR test
    // below.
    if (lstat(dir.c_str(), &st) != 0) {
        if (made != 0)
            return Result<int>::Fail(made, "cannot create the socket directory " + dir + ": " + Errno(made));
        int e = errno;
        return Result<int>::Fail(e, "cannot use the socket directory " + dir + ": " + Errno(e));
    }
    if (!S_ISDIR(st.st_mode))
        return Result<int>::Fail(ENOTDIR,
                                 "the socket directory " + dir + " is not a directory (a symbolic link is refused)");
    const uid_t me = geteuid();
    if (private_dir) {
        if (st.st_uid != me)
            return Result<int>::Fail(EPERM, "the socket directory " + dir + " belongs to uid " +
                                                std::to_string(st.st_uid) +
                                                ", not to this user; "
                                                "remove it or choose another socket with --socket");
        // The mask takes in the setuid, setgid and sticky bits: 02700 is reset to 0700 as well,
        // not just modes open to others.
        if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
            int e = errno;
            return Result<int>::Fail(e, "cannot make " + dir + " private (chmod 700): " + Errno(e));
        }
        return Result<int>::Ok(0);
    }
    if (st.st_uid != me && st.st_uid != 0)
        return Result<int>::Fail(EPERM, "the socket directory " + dir + " belongs to uid " + std::to_string(st.st_uid) +
                                            ", not to this user");
    // Without the sticky bit, anyone who can write to the directory could rename or remove the
    // socket. A mode of 1777, as /tmp usually has, passes; 0777 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return Result<int>::Fail(EPERM,
                                 "the socket directory " + dir + " is writable by others; use a private directory");
    if ((st.st_mode & (S_IXGRP | S_IXOTH)) != 0)
        Log::Line("note: other users can enter %s; the socket is still 0600 and every peer's uid "
                  "is checked",
                  Log::Printable(dir).c_str());
    return Result<int>::Ok(0);
}

Result<int> SocketListener::Open(const std::string& path, bool private_dir)
{
    sockaddr_un address;
    if (!FillAddress(path, &address))
        return Result<int>::Fail(ENAMETOOLONG, "the socket path is empty or too long: " + path);
    path_ = path;

    const size_t slash = path.rfind('/');
    // "mail.sock" gives ".", "/mail.sock" gives "/", and "/run/x/mail.sock" gives "/run/x".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (Result<int> r = PrepareDirectory(dir, private_dir); !r.ok())
        return r;

    const std::string lock_path = path + ".lock";
    // The lock file is never unlinked here: a process could then lock a new file of that name
    // while another still holds the old one.
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        int e = errno;
        return Result<int>::Fail(e, "cannot open " + lock_path + ": " + Errno(e));
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK)
            return Result<int>::Fail(EADDRINUSE, "another vexamund-maild is already running on " + path);
        return Result<int>::Fail(e, "cannot lock " + lock_path + ": " + Errno(e));
    }

    struct stat st { };
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return Result<int>::Fail(EEXIST, path + " exists and is not a socket; remove it or "
                                                    "choose another path with --socket");
        if (SomeoneListens(address))
            return Result<int>::Fail(EADDRINUSE, "another vexamund-maild is already running on " + path);
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            return Result<int>::Fail(e, "cannot remove the stale socket " + path + ": " + Errno(e));
        }
        Log::Line("replaced a stale socket at %s", Log::Printable(path).c_str());
    }

    // The socket is made under a name of its own beside `path` and renamed
    // onto it once it listens: a client that finds the path can connect (a
    // socket bound but not yet listening refuses it). Only when that name
    // does not fit a socket address is `path` bound directly. The lock
    // keeps every other service away from both names.
    const std::string staged = path + ".new";
    sockaddr_un staged_address;
    // The suffix takes four bytes, so with Linux's limit of 107 a path of 104 to 107 bytes is
    // bound directly.
    const bool staging = FillAddress(staged, &staged_address);
    const std::string& bound = staging ? staged : path;
    // bind fails with EADDRINUSE on a name that exists, so a staged file left by an earlier run
    // has to go first.
    if (staging && unlink(staged.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        return Result<int>::Fail(e, "cannot remove " + staged + ": " + Errno(e));
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        return Result<int>::Fail(e, "cannot create a socket: " + Errno(e));
    }
    // The mask belongs to the whole process, so a file made by another thread in this window would
    // get it too; it is put back right after bind.
    const mode_t old_mask = umask(0177); // the socket file is born 0600
    int rc = bind(fd, reinterpret_cast<const sockaddr*>(staging ? &staged_address : &address), sizeof address);
    // Saved at once, since close() below may change errno.
    int e = errno;
    umask(old_mask);
    if (rc != 0) {
        close(fd);
        return Result<int>::Fail(e, "cannot bind " + bound + ": " + Errno(e));
    }
    // The order matters: the inode is read while the file still has its bound name, and rename
    // keeps it, so it also identifies the file at the final path. listen comes before rename so
    // that the path never shows a socket that refuses clients.
    if (chmod(bound.c_str(), 0600) != 0 || lstat(bound.c_str(), &st) != 0 || listen(fd, 64) != 0 ||
        (staging && rename(staged.c_str(), path.c_str()) != 0)) {
        e = errno;
        unlink(bound.c_str());
        close(fd);
        return Result<int>::Fail(e, "cannot listen on " + path + ": " + Errno(e));
    }
    // Set only after every step has succeeded; until then listen_fd_ is -1 and the destructor
    // leaves the path alone.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    listen_fd_ = fd;
    return Result<int>::Ok(fd);
}
