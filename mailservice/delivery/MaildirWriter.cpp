/*
 * Turns message bytes into files under new/ by two routes that share the naming and linking
 * helpers. The streaming route keeps its state in the object: Begin opens a file, Write fills the
 * buffer, Commit makes the data durable and links it, and Settle or the next Begin drops the
 * leftover tmp/ name. WriteWhole keeps its state in locals and the caller's Linked, trying an
 * unnamed file first and a named one when that is not supported. On both routes before_link runs
 * after the fsync and before the new/ entry exists, and a nonzero result from it cancels the
 * delivery.
 */
#include <mailservice/delivery/MaildirWriter.h>

#include <kit/support/PosixFile.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// The result becomes part of a file name, so a slash, which would split the path, and a colon,
// which starts the flags suffix in a Maildir, are written as octal escapes: "a/b:c" becomes
// "a\057b\072c".
std::string SafeHostName()
{
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::strcpy(host, "localhost");
    std::string out;
    for (const char* p = host; *p; ++p) {
        if (*p == '/')
            out += "\\057";
        else if (*p == ':')
            out += "\\072";
        else
            out += *p;
    }
    return out;
}

// Shared by every writer in the process, so two threads that read the same microsecond still get
// different names.
std::atomic<uint64_t> g_sequence {0};

// Links tmp into new/ as target (renamed where the file system has no hard
// links: *linked false then). On failure tmp is removed.
int LinkIntoNew(const std::string& tmp, const std::string& target, bool* linked)
{
    *linked = false;
    int rc = 0;
    if (::link(tmp.c_str(), target.c_str()) == 0) {
        *linked = true;
    } else if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK) {
        // Where link fails on an existing target, rename replaces it, so here only the unique name
        // protects other messages.
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            rc = errno;
            ::unlink(tmp.c_str());
        }
    } else {
        rc = errno;
        ::unlink(tmp.c_str());
    }
    return rc;
}

} // namespace

MaildirWriter::MaildirWriter(std::string root) : root_(std::move(root)), host_(SafeHostName()), buf_(kBufferSize) { }

MaildirWriter::~MaildirWriter()
{
    Abort();
}

int MaildirWriter::Prepare()
{
    if (root_.empty())
        return EINVAL;
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        int rc = posix_file::MakeDirectories(root_ + sub, 0700);
        if (rc != 0)
            return rc;
    }
    return 0;
}

std::string MaildirWriter::UniqueName() const
{
    timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return std::to_string(tv.tv_sec) + ".M" + std::to_string(tv.tv_usec) + "P" + std::to_string(::getpid()) + "Q" +
           std::to_string(++g_sequence) + "." + host_;
}

int MaildirWriter::Begin()
{
    Abort();
    for (int attempt = 0; attempt < 8; ++attempt) {
        name_ = UniqueName();
        tmp_path_ = root_ + "/tmp/" + name_;
        fd_ = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            used_ = 0;
            message_bytes_ = 0;
            return 0;
        }
        if (errno != EEXIST) {
            int rc = errno;
            tmp_path_.clear();
            return rc;
        }
    }
    // The path must not outlive a failed open, or a later Abort would unlink a file that this
    // writer did not create.
    tmp_path_.clear();
    return EEXIST;
}

int MaildirWriter::Flush()
{
    int rc = posix_file::WriteAll(fd_, buf_.data(), used_);
    if (rc == 0)
        used_ = 0;
    return rc;
}

int MaildirWriter::Write(const char* data, size_t n)
{
    if (fd_ < 0)
        return EBADF;
    message_bytes_ += n;
    // With 60000 bytes buffered, a piece of 10000 would reach 70000, past 65536, so the buffer is
    // written out first and the piece then starts at offset 0.
    if (used_ + n > buf_.size()) {
        int rc = Flush();
        if (rc != 0) {
            Abort();
            return rc;
        }
    }
    // A piece at least as large as the buffer goes straight to the file. Order holds because any
    // buffered bytes would have pushed the sum over the limit above and been flushed.
    if (n >= buf_.size()) {
        int rc = posix_file::WriteAll(fd_, data, n);
        if (rc != 0)
            Abort();
        return rc;
    }
    std::memcpy(buf_.data() + used_, data, n);
    used_ += n;
    return 0;
}

int MaildirWriter::Commit(const BeforeLink& before_link)
{
    if (fd_ < 0)
        return EBADF;
    int rc = Flush();
    if (rc == 0 && ::fsync(fd_) != 0)
        rc = errno;
    // close runs even after a failed flush or fsync, and the first error is the one kept.
    if (::close(fd_) != 0 && rc == 0)
        rc = errno;
    fd_ = -1;
    if (rc != 0) {
        ::unlink(tmp_path_.c_str());
        tmp_path_.clear();
        return rc;
    }
    if (before_link && (rc = before_link(name_)) != 0) {
        ::unlink(tmp_path_.c_str());
        tmp_path_.clear();
        return rc;
    }
    std::string target = root_ + "/new/" + name_;
    bool linked = false;
    rc = LinkIntoNew(tmp_path_, target, &linked);
    if (linked)
        linked_tmp_ = tmp_path_;
    // LinkIntoNew has either used up the tmp/ name or left it to linked_tmp_, so Abort must no
    // longer treat it as a message in progress.
    tmp_path_.clear();
    if (rc == 0)
        last_path_ = target;
    return rc;
}

void MaildirWriter::Settle()
{
    if (!linked_tmp_.empty()) {
        ::unlink(linked_tmp_.c_str());
        linked_tmp_.clear();
    }
}

// Begin and the destructor call this too, so it has to work with nothing open. A message already
// linked into new/ survives, since settling removes only its second name.
void MaildirWriter::Abort()
{
    Settle();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tmp_path_.empty()) {
        ::unlink(tmp_path_.c_str());
        tmp_path_.clear();
    }
    used_ = 0;
}

int MaildirWriter::SyncNew() const
{
    return posix_file::SyncDirectory(root_ + "/new");
}

// An unnamed file in tmp/ (O_TMPFILE), fsynced and given its new/ name in
// one step: one directory operation a message instead of three (create
// in tmp/, link into new/, unlink from tmp/), and nothing is left in tmp/
// by a crash. ENOTSUP when the file system or kernel cannot do it.
int MaildirWriter::WriteUnnamed(const char* data, size_t n, Linked* linked, const BeforeLink& before_link,
                                bool* refused) const
{
    int fd = ::open((root_ + "/tmp").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // A kernel that does not know O_TMPFILE sees a directory opened for writing and gives EISDIR.
    // The listed codes become ENOTSUP, which sends WriteWhole to the named route.
    if (fd < 0)
        return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? ENOTSUP : errno;
    int rc = posix_file::WriteAll(fd, data, n);
    if (rc == 0 && ::fsync(fd) != 0)
        rc = errno;
    std::string name = rc == 0 ? UniqueName() : std::string();
    if (rc == 0 && before_link && (rc = before_link(name)) != 0)
        *refused = true; // the unnamed file goes with its descriptor
    if (rc == 0) {
        std::string target = root_ + "/new/" + name;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        // The AT_EMPTY_PATH form can need a privilege the process lacks, so the second call
        // reaches the same file through its /proc link.
        if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0 ||
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            linked->path = std::move(target);
        } else {
            // ENOENT while new/ exists points to the source side, for example no /proc, so the
            // named route is still worth trying.
            rc = errno == ENOENT && ::access((root_ + "/new").c_str(), F_OK) == 0 ? ENOTSUP : errno;
            if (rc == EPERM || rc == EACCES)
                rc = ENOTSUP; // no right to link an open file: the named way
        }
    }
    if (::close(fd) != 0 && rc == 0) {
        rc = errno;
        ::unlink(linked->path.c_str()); // not delivered after all
        linked->path.clear();
    }
    return rc;
}

int MaildirWriter::WriteWhole(const char* data, size_t n, Linked* linked, const BeforeLink& before_link) const
{
    *linked = Linked {};
    bool refused = false;
    int unnamed = WriteUnnamed(data, n, linked, before_link, &refused);
    // A refusal ends here even if the callback itself returned ENOTSUP. When it was linkat that
    // failed, before_link has already accepted one name and is called again below with another.
    if (unnamed != ENOTSUP || refused)
        return unnamed;
    *linked = Linked {};
    std::string name;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        name = UniqueName();
        tmp = root_ + "/tmp/" + name;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    int rc = posix_file::WriteAll(fd, data, n);
    if (rc == 0 && ::fsync(fd) != 0)
        rc = errno;
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    if (before_link && (rc = before_link(name)) != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    std::string target = root_ + "/new/" + name;
    bool hard = false;
    rc = LinkIntoNew(tmp, target, &hard);
    if (rc != 0)
        return rc;
    linked->tmp = hard ? tmp : std::string();
    linked->path = std::move(target);
    return 0;
}

void MaildirWriter::Settle(const Linked& linked)
{
    if (!linked.tmp.empty())
        ::unlink(linked.tmp.c_str());
}
