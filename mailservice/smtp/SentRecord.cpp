/*
 * Keeps a set of file names in memory and mirrors it to one text file. Load fills the set from
 * disk, and Add and Remove change it and have Save write the whole set back. Call Load first: Save
 * writes only what memory holds, so names still unread on disk would be lost.
 */
#include <mailservice/smtp/SentRecord.h>

#include <kit/support/PosixFile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool UsableName(const std::string& name)
{
    return !name.empty() && name.size() <= 255 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

SentRecord::SentRecord(std::string state_dir) : fDir(std::move(state_dir)) { }

int SentRecord::Load()
{
    fNames.clear();
    if (fDir.empty())
        return 0;
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; O_NOFOLLOW makes a symlink
    // at this path an error.
    int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL; // not a plain file: refused, never waited on
    }
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return e;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxBytes) {
            close(fd);
            return EFBIG;
        }
    }
    close(fd);
    // Parsing starts only after the whole file was read, so a failed Load leaves the set empty. A
    // last line without a newline still counts.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string name = text.substr(at, nl - at);
        if (UsableName(name))
            fNames.insert(name);
        at = nl + 1;
    }
    return 0;
}

int SentRecord::Add(const std::string& name)
{
    if (!UsableName(name))
        return EINVAL;
    fNames.insert(name);
    return Save();
}

int SentRecord::Remove(const std::string& name)
{
    // An unknown name leaves the file untouched.
    if (fNames.erase(name) == 0)
        return 0;
    return Save();
}

int SentRecord::Save() const
{
    if (fDir.empty())
        return EINVAL;
    if (int e = posix_file::MakeDirectories(fDir, 0700))
        return e;
    std::string text;
    for (const std::string& name : fNames)
        text += name + "\n";
    return posix_file::ReplaceFile(Path(), text.data(), text.size(), 0600).error;
}
