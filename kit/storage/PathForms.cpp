/*
 * Turns a caller's path into an absolute one, either by asking the file system or by text alone;
 * *out is written only after the last call that can report an error.
 */
#include <kit/storage/PathForms.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

status_t ResolvePath(const char* path, std::string* out)
{
    if (path == nullptr || *path == '\0')
        return B_BAD_VALUE;
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return errno;
    *out = resolved;
    free(resolved);
    return B_OK;
}

status_t AbsolutePath(const char* path, std::string* out)
{
    if (path == nullptr || *path == '\0')
        return B_BAD_VALUE;
    std::string full(path);
    if (full.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return errno;
        full = std::string(cwd) + "/" + full;
    }
    // The size check keeps the root: "//" shrinks to "/" and stops there.
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();
    *out = std::move(full);
    return B_OK;
}
