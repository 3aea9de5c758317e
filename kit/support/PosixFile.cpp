/*
 * Writes, syncs and replaces files, reporting errno values. WriteAll and SendAll share one loop
 * and differ only in the system call they pass to it. ReplaceFile builds on WriteAll and
 * SyncDirectory: the data goes to a temporary file in the target's directory, is synced and then
 * renamed over the target, so that whoever opens the path finds the old content or the new, not a
 * half-written file.
 */
#include <kit/support/PosixFile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix_file {

namespace {

// Hands all `size` bytes to put(p, n), which answers as write() does.
template<typename Put> int PutAll(const void* data, size_t size, Put put)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = put(p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        // After a short write both move on together: if 4 of 10 bytes were taken, the next call
        // gets 6 bytes from p + 4.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int WriteAll(int fd, const void* data, size_t size)
{
    return PutAll(data, size, [fd](const char* p, size_t n) { return write(fd, p, n); });
}

int SendAll(int fd, const void* data, size_t size)
{
    return PutAll(data, size, [fd](const char* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); });
}

int SyncDirectory(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // errno is read before close(), which may change it.
    int result = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return result;
}

int MakeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        return ENOENT;
    // Mostly the directory is there already: one stat instead of a mkdir
    // for every level. Anything but a directory goes the long way, which
    // gives the same answer as it would have on its own.
    struct stat st { };
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // Runs up to path.size() so that the last part is made too: "a/b" makes "a" at 1 and "a/b" at
    // 3. Starting at 1 passes over the leading slash of an absolute path.
    for (size_t slash = 1; slash <= path.size(); ++slash) {
        if (slash != path.size() && path[slash] != '/')
            continue;
        std::string part = path.substr(0, slash);
        // EEXIST is also what mkdir gives for a plain file of that name, which is why the final
        // stat checks the type.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return errno;
    }
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

namespace {
const char kReplaceTempInfix[] = ".tmp-";
}

bool IsReplaceTemp(const char* name)
{
    const size_t length = std::strlen(name);
    const size_t infix = sizeof kReplaceTempInfix - 1;
    // At least one character must precede the infix: with 5 for the infix and 6 for the suffix,
    // the shortest match has 12, as in "a.tmp-Ab3xYz".
    if (length <= infix + 6 || std::memcmp(name + length - 6 - infix, kReplaceTempInfix, infix) != 0)
        return false;
    for (size_t i = length - 6; i < length; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

ReplaceResult ReplaceFile(const std::string& path, const void* data, size_t size, mode_t mode)
{
    ReplaceResult result;
    std::string temp = path + kReplaceTempInfix + "XXXXXX";
    // Writes the chosen name back into temp, which the rename and unlink below rely on.
    int fd = mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    int e = fchmod(fd, mode) == 0 ? 0 : errno;
    if (!e)
        e = WriteAll(fd, data, size);
    if (!e && fsync(fd) != 0)
        e = errno;
    // Closes the descriptor even after a failure, but keeps the first error as the one to report.
    if (close(fd) != 0 && !e)
        e = errno;
    if (!e && rename(temp.c_str(), path.c_str()) != 0)
        e = errno;
    if (e) {
        unlink(temp.c_str());
        result.error = e;
        return result;
    }
    result.replaced = true;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    result.error = SyncDirectory(dir);
    return result;
}

} // namespace posix_file
