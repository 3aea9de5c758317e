// PosixFile: the small file operations every part of the tree needs, written
// once. Each returns 0 on success or the errno value of the failing call
// (never -1), so the result can be handed on as a status_t or an errno.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace posix_file {

// Writes all `size` bytes to fd, retrying on EINTR and on short writes.
// EIO when write() reports 0 bytes written.
int WriteAll(int fd, const void* data, size_t size);

// The same for a connected socket, with send(MSG_NOSIGNAL): a peer that has
// gone gives EPIPE, never a SIGPIPE. EIO when send() reports 0 bytes sent.
int SendAll(int fd, const void* data, size_t size);

// fsync() of the directory at path, which makes a rename or unlink inside it
// durable.
int SyncDirectory(const std::string& path);

// mkdir -p: makes every missing directory of path with `mode` (less the
// umask; existing ones are left as they are), then checks that path itself
// is a directory (following a final symbolic link): ENOTDIR when it is not.
int MakeDirectories(const std::string& path, mode_t mode = 0700);

// What ReplaceFile did. `replaced` is true once the new content is under
// `path`: then a non-zero `error` only says that the final directory fsync
// failed, so the replacement may not yet survive a crash.
struct ReplaceResult {
    int error = 0;
    bool replaced = false;
};

// Writes data to a fresh temporary file beside path (created with `mode`,
// not subject to the umask), fsyncs it, renames it over path and fsyncs the
// directory. The temporary file is removed whenever the rename did not
// happen, so nothing is left behind, unless the process is killed in that
// moment: the temporary file is `path` + ".tmp-" + six letters or digits.
ReplaceResult ReplaceFile(const std::string& path, const void* data, size_t size, mode_t mode = 0600);

// Whether a file name is that of ReplaceFile's temporary files, left behind
// only by a process killed while it replaced a file.
bool IsReplaceTemp(const char* name);

} // namespace posix_file
