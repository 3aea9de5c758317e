/*
 * Walks a directory through one open stream that GetNextEntry advances and Rewind resets. SetTo
 * resolves the path and opens the stream; fStatus is B_OK just when fDir is open, so the other
 * methods test the status before they use the stream.
 */
#include <kit/storage/BDirectory.h>

#include <kit/storage/BEntry.h>
#include <kit/storage/PathForms.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool IsDotOrDotDot(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

} // namespace

BDirectory::BDirectory() = default;

BDirectory::BDirectory(const char* path)
{
    SetTo(path);
}

BDirectory::~BDirectory()
{
    if (fDir != nullptr)
        closedir(fDir);
}

status_t BDirectory::SetTo(const char* path)
{
    if (fDir != nullptr) {
        closedir(fDir);
        fDir = nullptr;
    }
    // Cleared first, so a failed SetTo leaves neither the old path nor the old stream behind.
    fPath.clear();
    if (status_t status = ResolvePath(path, &fPath); status != B_OK)
        return fStatus = status;

    fDir = opendir(fPath.c_str());
    if (fDir == nullptr) {
        fPath.clear();
        return fStatus = errno;
    }
    return fStatus = B_OK;
}

status_t BDirectory::InitCheck() const
{
    return fStatus;
}

int32 BDirectory::CountEntries() const
{
    if (fStatus != B_OK)
        return -fStatus;
    // A second stream on the same directory, so GetNextEntry's position
    // stays where it is.
    int fd = openat(dirfd(fDir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opening "." anew gives a separate file offset; a dup of the descriptor would share it and
    // move the walk.
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        // Saved before close, which may change errno. After a successful fdopendir the stream owns
        // fd, and closedir closes both.
        int error = errno;
        close(fd);
        return -error;
    }
    int32 count = 0;
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsDotOrDotDot(entry->d_name))
            count++;
    }
    int error = errno;
    closedir(dir);
    return error != 0 ? -error : count;
}

status_t BDirectory::GetNextEntry(BEntry* entry, bool traverse)
{
    if (entry == nullptr)
        return B_BAD_VALUE;
    if (fStatus != B_OK)
        return fStatus;
    for (;;) {
        errno = 0;
        struct dirent* found = readdir(fDir);
        if (found == nullptr) {
            entry->Unset();
            return errno != 0 ? errno : B_ENTRY_NOT_FOUND;
        }
        if (IsDotOrDotDot(found->d_name))
            continue;
        entry_ref ref(fPath.c_str(), found->d_name);
        // The stream has already moved on, so a failure here costs this entry alone and the next
        // call takes the following one.
        return entry->SetTo(&ref, traverse);
    }
}

status_t BDirectory::Rewind()
{
    if (fStatus != B_OK)
        return fStatus;
    rewinddir(fDir);
    return B_OK;
}
