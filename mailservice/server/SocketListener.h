// SocketListener: the service's listening Unix socket, one service per path.
//
// Open() takes an exclusive lock on "<path>.lock" (kept for the process's
// life), so a second service on the same path fails at once. A socket file
// with nobody listening (left by a crash) is replaced; one that answers
// means another service runs (without the lock, e.g. an older build). Any
// other kind of file at the path is left alone and refused.
//
// The socket is 0600. Its directory, when missing, is created 0700. With
// private_dir (the default path, vexamund's own directory) an existing
// directory must belong to this user and is made 0700; otherwise an
// existing directory is used as it is, provided it belongs to this user or
// root and is not open to writing by others without the sticky bit.
//
// Not thread-safe; meant for start-up and shutdown on the main thread.
#pragma once

#include <mailservice/common/Result.h>

#include <string>
#include <sys/types.h>

class SocketListener {
public:
    SocketListener() = default;
    ~SocketListener(); // closes; removes the socket file if it is still ours
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    // Returns the listening descriptor (owned by this object). Fails with
    // EADDRINUSE when another service holds the path, other errno values
    // otherwise; the message says what to do.
    Result<int> Open(const std::string& path, bool private_dir);

    const std::string& path() const { return path_; }

private:
    Result<int> PrepareDirectory(const std::string& dir, bool private_dir);

    std::string path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
