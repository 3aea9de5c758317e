/*
 * Keeps a set of UIDL strings for an account in memory and in a text file: a header line, then one
 * entry a line. Open takes the lock and loads the set, and must come first, because a rewrite puts
 * out only what is in memory. Append adds a line at the end of the file and Sync flushes it;
 * Retain drops entries in memory only, until Save replaces the whole file. The methods returning
 * int give 0 or an errno value.
 */
#include "UidlLedger.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kHeader = "vexamund-uidl 1";

std::string Sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

int WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
        if (w <= 0)
            return w < 0 ? errno : EIO;
        done += static_cast<size_t>(w);
    }
    return 0;
}

} // namespace

UidlLedger::UidlLedger(std::string state_dir, const std::string& account_key) : dir_(std::move(state_dir))
{
    std::string base = dir_.empty() ? std::string(".") : dir_;
    // Hashing gives 64 hex digits whatever the key holds, so a '/' in it cannot reach the path.
    path_ = base + "/" + Sha256Hex(account_key) + ".uidl";
}

UidlLedger::~UidlLedger()
{
    if (append_fd_ >= 0)
        ::close(append_fd_);
    if (lock_fd_ >= 0)
        ::close(lock_fd_);   // releases the flock
}

bool UidlLedger::Valid(const std::string& uidl)
{
    if (uidl.empty() || uidl.size() > 70)
        return false;
    for (char c : uidl) {
        // Keeps newlines out, so an entry stays one line. Where char is signed, bytes from 0x80 up
        // are negative and fail the first test.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

int UidlLedger::Open()
{
    if (dir_.empty())
        return EINVAL;
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    if (lock_fd_ < 0) {
        // Cuts the 5 characters of ".uidl". The lock has its own file because Save renames a new
        // file over the record, and a flock would stay with the old one.
        std::string lock = path_.substr(0, path_.size() - 5) + ".lock";
        lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0)
            return errno;
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, because close may change errno.
            int rc = errno;
            ::close(lock_fd_);
            lock_fd_ = -1;
            return rc;
        }
    }
    // A repeated Open keeps the lock but reloads the set, bringing back entries that Retain
    // dropped without a Save.
    uidls_.clear();
    FILE* f = std::fopen(path_.c_str(), "re");
    if (!f)
        return errno == ENOENT ? 0 : errno;
    char line[256];
    bool first = true;
    int rc = 0;
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.empty() || s.back() != '\n')
            continue;   // torn last line, or longer than any UIDL
        s.pop_back();
        if (first) {
            first = false;
            if (s != kHeader) {
                rc = EINVAL;   // not our record: refuse rather than refetch everything
                break;
            }
            continue;
        }
        if (Valid(s))
            uidls_.insert(s);
    }
    if (std::ferror(f) && rc == 0)
        rc = EIO;
    std::fclose(f);
    return rc;
}

int UidlLedger::PrepareAppend()
{
    if (append_fd_ >= 0)
        return 0;
    // No O_CREAT: a missing record must go through Save, which writes the header. Read access is
    // needed for the pread below.
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
        return errno;
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            int rc = errno;
            ::close(fd);
            return rc;
        }
        // A torn last line (a write cut by power loss or a full disk) would
        // run into the next UIDL appended: then the record is written afresh.
        char last = 0;
        if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n') {
            append_fd_ = fd;
            return 0;
        }
        ::close(fd);
    }
    int rc = Save();   // a new record with its header, or the torn one rewritten
    if (rc != 0)
        return rc;
    append_fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return append_fd_ < 0 ? errno : 0;
}

int UidlLedger::Append(const std::string& uidl)
{
    if (!Valid(uidl))
        return EINVAL;
    int rc = PrepareAppend();
    if (rc != 0)
        return rc;
    rc = WriteAll(append_fd_, uidl + "\n");
    if (rc == 0) {
        // Added only once the whole line is written, so the set never claims an entry whose write
        // failed.
        uidls_.insert(uidl);
    } else {
        // Part of the line may be in the file: the next append checks the
        // end of the record again.
        ::close(append_fd_);
        append_fd_ = -1;
    }
    return rc;
}

int UidlLedger::Sync()
{
    if (append_fd_ < 0)
        return 0;
    return ::fdatasync(append_fd_) == 0 ? 0 : errno;
}

void UidlLedger::Retain(const std::unordered_set<std::string>& on_server)
{
    for (auto it = uidls_.begin(); it != uidls_.end();) {
        if (on_server.count(*it))
            ++it;
        else
            it = uidls_.erase(it);
    }
}

int UidlLedger::Save()
{
    std::string data = std::string(kHeader) + "\n";
    for (const auto& u : uidls_)
        data += u + "\n";
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::fchmod(fd, 0600);
    int rc = WriteAll(fd, data);
    if (rc == 0 && ::fsync(fd) != 0)
        rc = errno;
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    // Renamed only after the fsync, so a crash leaves either the old record or the complete new
    // one under the name.
    if (rc == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0)
        rc = errno;
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    if (append_fd_ >= 0) {   // it points at the replaced file now
        ::close(append_fd_);
        append_fd_ = -1;
    }
    // Makes the rename itself durable. A failure from here on is returned although the new record
    // is already in place.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno;
    rc = ::fsync(dfd) == 0 ? 0 : errno;
    ::close(dfd);
    return rc;
}
