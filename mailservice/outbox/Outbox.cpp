/*
 * Keeps each message as one file that is built in tmp/ and shows up in new/ by a rename. Add makes
 * a file from a head and a descriptor. MoveTo and MoveParkedTo share Move, which renames and turns
 * to Copy when the target is on another file system; MoveWithInsert uses Copy directly because the
 * content changes. The object holds just the directory path, so all queue state is on disk. Add
 * calls Prepare itself, but the moves do not, so the target's directories must exist beforehand.
 */
#include <mailservice/outbox/Outbox.h>

#include <kit/support/PosixFile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using posix_file::MakeDirectories;
using posix_file::SyncDirectory;
using posix_file::WriteAll;

} // namespace

Outbox::Outbox(std::string dir) : fDir(std::move(dir)) { }

int Outbox::Prepare() const
{
    // Parents of the queue (~/.local/share/vexamund) are made as needed.
    for (const char* sub : {"", "/tmp", "/new", "/cur"})
        if (int e = MakeDirectories(fDir + sub))
            return e;
    return 0;
}

int Outbox::ListDir(const std::string& sub, std::vector<std::string>& names) const
{
    names.clear();
    DIR* d = opendir((fDir + sub).c_str());
    if (!d)
        return errno == ENOENT ? 0 : errno;
    // readdir returns null both at the end and on failure, and errno alone tells the two apart. It
    // is therefore cleared before the loop and saved before closedir can change it.
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // Some file systems do not report an entry's type; skipping DT_UNKNOWN would make their
        // queues look empty.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        names.emplace_back(e->d_name);
    }
    int result = errno;
    closedir(d);
    std::sort(names.begin(), names.end());
    return result;
}

int Outbox::List(std::vector<std::string>& names) const
{
    return ListDir("/new", names);
}
int Outbox::ListParked(std::vector<std::string>& names) const
{
    return ListDir("/cur", names);
}

std::string Outbox::UniqueName()
{
    // The counter separates names made by one process within the same microsecond, and being
    // atomic it does so across threads too.
    static std::atomic<unsigned> counter {0};
    timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned>(tv.tv_usec) ^ static_cast<unsigned>(getpid());
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0)
        snprintf(host, sizeof host, "localhost");
    host[sizeof host - 1] = 0;
    // A slash would split the path, and a colon starts the flag suffix of a Maildir name. With
    // dots replaced as well, "mail.example.org" becomes "mail_example_org" and the name keeps just
    // the two dots of its own format.
    for (char* p = host; *p; p++)
        if (*p == '/' || *p == ':' || *p == '.')
            *p = '_';
    char name[400];
    snprintf(name, sizeof name, "%lld.M%06ldP%dQ%uR%08x.%s", static_cast<long long>(tv.tv_sec),
             static_cast<long>(tv.tv_usec), static_cast<int>(getpid()), counter++, random, host);
    return name;
}

Outbox::AddResult Outbox::Add(std::string_view head, int input, bool& input_error) const
{
    AddResult result;
    input_error = false;
    if ((result.error = Prepare()))
        return result;
    result.name = UniqueName();
    std::string tmp = fDir + "/tmp/" + result.name;
    // O_EXCL makes an existing name an error instead of writing into another message's file. A
    // failure here returns with `created` still false.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    result.created = true;

    int e = WriteAll(fd, head.data(), head.size());
    char buffer[64 * 1024];
    // A negative `input` means that `head` is the whole file. Only a failed read sets
    // `input_error`, so the caller can tell bad input from a queue that cannot be written.
    while (!e && input >= 0) {
        ssize_t n = read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            e = errno;
            input_error = true;
            break;
        }
        if (n == 0)
            break;
        e = WriteAll(fd, buffer, static_cast<size_t>(n));
    }
    // The content must reach the disk before the rename; otherwise a crash could leave a name in
    // new/ whose data is missing.
    if (!e && fsync(fd) != 0)
        e = errno;
    // close runs whatever happened before, so the descriptor is not leaked, and `e` keeps the
    // first error.
    if (close(fd) != 0 && !e)
        e = errno;
    if (!e && rename(tmp.c_str(), PathOf(result.name).c_str()) != 0)
        e = errno;
    if (e) {
        unlink(tmp.c_str());
        result.error = e;
        return result;
    }
    result.error = SyncDirectory(fDir + "/new");
    return result;
}

int Outbox::Move(const std::string& name, const std::string& fromDir, const Outbox& target) const
{
    std::string from = fDir + fromDir + "/" + name;
    std::string to = target.PathOf(name);
    if (rename(from.c_str(), to.c_str()) == 0) {
        // The rename changed two directories, so both are synced even when the first sync fails;
        // the target's error takes precedence.
        int e = SyncDirectory(target.fDir + "/new");
        int e2 = SyncDirectory(fDir + fromDir);
        return e ? e : e2;
    }
    // EXDEV is the one rename error that copying gets around; others are returned with the file
    // still in place.
    if (errno != EXDEV)
        return errno;

    // Another file system: copy, make the copy durable, then remove the
    // original.
    return Copy(name, fromDir, target, 0, {});
}

int Outbox::Copy(const std::string& name, const std::string& fromDir, const Outbox& target, size_t offset,
                 std::string_view insert) const
{
    std::string from = fDir + fromDir + "/" + name;
    std::string to = target.PathOf(name);
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return errno;
    std::string tmp = target.fDir + "/tmp/" + name;
    // The temporary file has the message's own name, so O_TRUNC lets a retry overwrite what an
    // interrupted copy left, where O_EXCL would fail.
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    int e = 0;
    size_t copied = 0;
    bool inserted = insert.empty();
    char buffer[64 * 1024];
    while (!e) {
        size_t want = sizeof buffer;
        // Reads are cut short so that one ends exactly at `offset`. With offset 100000 and the
        // 65536-byte buffer, full reads ask for 65536 and then 34464 bytes; `want` is then 0 and
        // `insert` is written. `copied` never passes `offset` before that, so the subtraction
        // cannot wrap. An empty `insert` counts as done from the start, which gives a plain copy.
        if (!inserted && offset - copied < want)
            want = offset - copied;
        if (!inserted && want == 0) {
            e = WriteAll(out, insert.data(), insert.size());
            inserted = true;
            continue;
        }
        ssize_t n = read(in, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            e = errno;
        if (n <= 0)
            break;
        copied += static_cast<size_t>(n);
        e = WriteAll(out, buffer, static_cast<size_t>(n));
    }
    if (!e && !inserted)
        e = WriteAll(out, insert.data(), insert.size()); // the file ended before `offset`
    close(in);
    if (!e && fsync(out) != 0)
        e = errno;
    if (close(out) != 0 && !e)
        e = errno;
    if (!e && rename(tmp.c_str(), to.c_str()) != 0)
        e = errno;
    if (!e)
        e = SyncDirectory(target.fDir + "/new");
    if (e) {
        unlink(tmp.c_str());
        return e;
    }
    // The original goes last, once the copy and its directory entry are synced: an interruption
    // leaves two copies under one name, never none.
    if (unlink(from.c_str()) != 0)
        return errno;
    return SyncDirectory(fDir + fromDir);
}

int Outbox::MoveWithInsert(const std::string& name, const Outbox& target, size_t offset, std::string_view insert) const
{
    return Copy(name, "/new", target, offset, insert);
}

int Outbox::ProbeWritable() const
{
    std::string probe = fDir + "/cur/.probe-" + UniqueName();
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    // Removal is probed as well as creation, because moving a parked message on takes its entry
    // out of cur/.
    return unlink(probe.c_str()) == 0 ? 0 : errno;
}

int Outbox::MoveTo(const std::string& name, const Outbox& target) const
{
    return Move(name, "/new", target);
}

int Outbox::MoveParkedTo(const std::string& name, const Outbox& target) const
{
    return Move(name, "/cur", target);
}

int Outbox::Park(const std::string& name) const
{
    std::string from = PathOf(name);
    std::string to = fDir + "/cur/" + name;
    if (rename(from.c_str(), to.c_str()) != 0)
        return errno;
    return SyncDirectory(fDir + "/cur");
}
