/*
 * Opens regular files only and reads, writes and syncs them through one descriptor. SetTo drops
 * the old file before it tries the new one, and fFd is set only after every check has passed, so a
 * negative fFd means no file is open. Transfers report failure as a negative errno, while the
 * status methods return it positive.
 */
#include <kit/storage/BFile.h>

#include <kit/storage/PathForms.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32 kAccessMask = O_RDONLY | O_WRONLY | O_RDWR;
// Any other bit makes SetTo fail with B_BAD_VALUE before the disk is touched; O_WRONLY | O_CREAT |
// O_APPEND passes, O_NONBLOCK from a caller does not.
constexpr uint32 kAllowedFlags = kAccessMask | O_CREAT | O_TRUNC | O_EXCL | O_APPEND;

} // namespace

BFile::BFile() = default;

BFile::BFile(const entry_ref* ref, uint32 openMode)
{
    SetTo(ref, openMode);
}

BFile::BFile(const char* path, uint32 openMode)
{
    SetTo(path, openMode);
}

BFile::~BFile()
{
    if (fFd >= 0)
        close(fFd);
}

status_t BFile::SetTo(const entry_ref* ref, uint32 openMode)
{
    if (ref == nullptr || !ref->IsSet()) {
        // Goes through the path form so that the old file is closed and B_BAD_VALUE recorded; the
        // cast picks that overload, as a bare nullptr would fit both.
        SetTo(static_cast<const char*>(nullptr), openMode);
        return fStatus;
    }
    return SetTo(ref->Path().c_str(), openMode);
}

status_t BFile::SetTo(const char* path, uint32 openMode)
{
    if (fFd >= 0) {
        close(fFd);
        fFd = -1;
    }
    Unset();
    if (path == nullptr || *path == '\0' || (openMode & ~kAllowedFlags) != 0)
        return fStatus = B_BAD_VALUE;

    // O_NONBLOCK keeps a FIFO from hanging the open; it is cleared again
    // once the node is known to be a regular file.
    int fd = open(path, static_cast<int>(openMode) | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return fStatus = errno;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    // F_SETFL replaces the status flags as a whole, so O_APPEND has to be passed again or
    // appending would be lost with O_NONBLOCK.
    if (error == 0 && fcntl(fd, F_SETFL, static_cast<int>(openMode & O_APPEND)) != 0)
        error = errno;
    if (error != 0) {
        close(fd);
        return fStatus = error;
    }
    // The file is open by now, so a path that cannot be resolved is kept as given instead of
    // failing the call.
    if (ResolvePath(path, &fPath) != B_OK)
        fPath = path;
    fFd = fd;
    fAttrFd = fd;
    return fStatus = B_OK;
}

ssize_t BFile::Read(void* buffer, size_t size)
{
    if (fFd < 0)
        return -B_NO_INIT;
    // May return fewer bytes than asked, and 0 at the end of the file, so callers that need them
    // all must loop.
    ssize_t got = read(fFd, buffer, size);
    return got < 0 ? -errno : got;
}

ssize_t BFile::Write(const void* buffer, size_t size)
{
    if (fFd < 0)
        return -B_NO_INIT;
    ssize_t put = write(fFd, buffer, size);
    return put < 0 ? -errno : put;
}

ssize_t BFile::ReadAt(off_t position, void* buffer, size_t size) const
{
    if (fFd < 0)
        return -B_NO_INIT;
    // pread leaves the position used by Read and Write where it was.
    ssize_t got = pread(fFd, buffer, size, position);
    return got < 0 ? -errno : got;
}

ssize_t BFile::WriteAt(off_t position, const void* buffer, size_t size)
{
    if (fFd < 0)
        return -B_NO_INIT;
    ssize_t put = pwrite(fFd, buffer, size, position);
    return put < 0 ? -errno : put;
}

status_t BFile::GetSize(off_t* size) const
{
    if (size == nullptr)
        return B_BAD_VALUE;
    if (fFd < 0)
        return B_NO_INIT;
    struct stat st;
    if (fstat(fFd, &st) != 0)
        return errno;
    *size = st.st_size;
    return B_OK;
}

status_t BFile::Sync()
{
    if (fFd < 0)
        return B_NO_INIT;
    return fsync(fFd) == 0 ? B_OK : errno;
}
