/*
 * Keeps an in-memory set of UIDLs in step with a text file that grows by appended lines. Open
 * takes the lock and loads the file, and must come before anything that may Save, since Save
 * writes only what memory holds. Flags on each entry separate what is recorded from what the
 * server lists. A listing runs BeginListing, then Listed for each message, then RetainListed; a
 * delivery goes through PrepareAppend and a line write, after which the entry is marked recorded.
 */
#include <mailservice/delivery/UidlLedger.h>

#include <kit/support/PosixFile.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kHeader = "vexamund-uidl 1";

// Hashing gives a file name of one fixed form whatever characters the account key holds. The high
// half of a byte comes first, so 0xaf becomes "af".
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

} // namespace

UidlLedger::UidlLedger(std::string state_dir, const std::string& account_key) : dir_(std::move(state_dir))
{
    // The fallback only keeps path_ well formed; Open still refuses an empty directory with
    // EINVAL.
    std::string base = dir_.empty() ? std::string(".") : dir_;
    path_ = base + "/" + Sha256Hex(account_key) + ".uidl";
}

UidlLedger::~UidlLedger()
{
    if (append_fd_ >= 0)
        ::close(append_fd_);
    if (lock_fd_ >= 0)
        ::close(lock_fd_); // releases the flock
}

bool UidlLedger::Valid(std::string_view uidl)
{
    if (uidl.empty() || uidl.size() > 70)
        return false;
    for (char c : uidl) {
        // A byte above 0x7f fails whether char is signed or not, being either negative or too
        // large. Newlines fail as well, so one UIDL is one line of the record.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

int UidlLedger::Open()
{
    if (dir_.empty())
        return EINVAL;
    if (int rc = posix_file::MakeDirectories(dir_, 0700); rc != 0)
        return rc;
    if (lock_fd_ < 0) {
        // Cuts the five characters of ".uidl". The lock needs a file of its own because Save
        // replaces the record by rename, and a lock on the old file would not cover the new one.
        std::string lock = path_.substr(0, path_.size() - 5) + ".lock";
        lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0)
            return errno;
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            int rc = errno;
            ::close(lock_fd_);
            lock_fd_ = -1;
            return rc;
        }
    }
    uidls_.Clear();
    recorded_ = 0;
    FILE* f = std::fopen(path_.c_str(), "re");
    if (!f)
        return errno == ENOENT ? 0 : errno;
    char line[256];
    bool first = true;
    int rc = 0;
    while (std::fgets(line, sizeof line, f)) {
        std::string_view s(line);
        if (s.empty() || s.back() != '\n')
            continue; // torn last line, or longer than any UIDL
        s.remove_suffix(1);
        // The header test applies to the first complete line, so an empty file, or one with just a
        // torn header, loads as an empty record.
        if (first) {
            first = false;
            if (s != kHeader) {
                rc = EINVAL; // not our record: refuse rather than refetch everything
                break;
            }
            continue;
        }
        if (Valid(s)) {
            // A duplicate line finds the existing entry, and SetFlag then leaves the count as it
            // was.
            auto [ref, added] = uidls_.Insert(s);
            if (ref == UidlSet::kNone) {
                rc = ENOMEM;
                break;
            }
            SetFlag(ref, kRecorded, true);
        }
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
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
        return errno;
    if (fd >= 0) {
        struct stat st { };
        if (::fstat(fd, &st) != 0) {
            int rc = errno;
            ::close(fd);
            return rc;
        }
        // A torn last line (a write cut by power loss or a full disk) would
        // run into the next UIDL appended: then the record is written afresh.
        char last = 0;
        // An empty file leaves last at 0 and is rewritten too, which gives it its header. This
        // read is why the file is opened O_RDWR.
        if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n') {
            append_fd_ = fd;
            return 0;
        }
        ::close(fd);
    }
    int rc = Save(); // a new record with its header, or the torn one rewritten
    if (rc != 0)
        return rc;
    append_fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return append_fd_ < 0 ? errno : 0;
}

bool UidlLedger::Contains(std::string_view uidl) const
{
    Ref ref = uidls_.Find(uidl);
    return ref != UidlSet::kNone && Recorded(ref);
}

void UidlLedger::SetFlag(Ref ref, uint8_t flag, bool on)
{
    const uint8_t flags = uidls_.Flags(ref);
    // The count moves only when the bit really changes, so marking an entry twice counts it once.
    if (flag == kRecorded && ((flags & kRecorded) != 0) != on) {
        if (on)
            ++recorded_;
        else
            --recorded_;
    }
    uidls_.SetFlags(ref, on ? flags | flag : flags & ~flag);
}

void UidlLedger::Remove(std::string_view uidl)
{
    Ref ref = uidls_.Find(uidl);
    if (ref != UidlSet::kNone)
        Remove(ref);
}

void UidlLedger::Remove(Ref ref)
{
    SetFlag(ref, kRecorded, false);
    // An entry still in the current listing stays, because the session may hold its Ref; it only
    // stops being recorded.
    if (!(uidls_.Flags(ref) & kListed))
        uidls_.Erase(ref);
}

void UidlLedger::BeginListing()
{
    // Erase marks an entry without moving the others, so their Refs hold during the walk.
    uidls_.ForEach([this](Ref ref) {
        SetFlag(ref, kListed, false);
        SetFlag(ref, kShared, false);
        if (!Recorded(ref))
            uidls_.Erase(ref);
    });
}

UidlLedger::Ref UidlLedger::Listed(std::string_view uidl)
{
    Ref ref = uidls_.Insert(uidl).first;
    if (ref == UidlSet::kNone)
        return ref;
    // The first sighting sets kListed and a repeat sets kShared, so ListedOnce turns false from
    // the second message on.
    SetFlag(ref, (uidls_.Flags(ref) & kListed) ? kShared : kListed, true);
    return ref;
}

// Needs a complete listing first, or delivered messages would be forgotten and look new. Only
// memory changes here: the file keeps the dropped UIDLs until Save rewrites it.
bool UidlLedger::RetainListed()
{
    bool forgot = false;
    uidls_.ForEach([&](Ref ref) {
        if (!(uidls_.Flags(ref) & kListed)) {
            SetFlag(ref, kRecorded, false);
            uidls_.Erase(ref);
            forgot = true;
        }
    });
    return forgot;
}

int UidlLedger::Append(std::string_view uidl)
{
    if (!Valid(uidl))
        return EINVAL;
    auto [ref, added] = uidls_.Insert(uidl);
    if (ref == UidlSet::kNone)
        return ENOMEM;
    int rc = Append(ref);
    // Only an entry this call created is taken back; one that was there before may be listed and
    // in use.
    if (rc != 0 && added)
        uidls_.Erase(ref);
    return rc;
}

int UidlLedger::Append(Ref ref)
{
    int rc = PrepareAppend();
    if (rc != 0)
        return rc;
    std::string line(uidls_.At(ref));
    line += '\n';
    rc = posix_file::WriteAll(append_fd_, line.data(), line.size());
    if (rc == 0) {
        SetFlag(ref, kRecorded, true);
    } else {
        // Part of the line may be in the file: the next append checks the
        // end of the record again.
        ::close(append_fd_);
        append_fd_ = -1;
    }
    return rc;
}

// Changes no member, which is what lets several threads call it together; a failure is left for
// the owning thread to report through WriteFailed.
int UidlLedger::WriteLine(std::string_view line) const
{
    if (append_fd_ < 0)
        return EBADF;
    return posix_file::WriteAll(append_fd_, line.data(), line.size());
}

int UidlLedger::Written(std::string_view uidl)
{
    Ref ref = uidls_.Insert(uidl).first;
    if (ref == UidlSet::kNone)
        return ENOMEM;
    Written(ref);
    return 0;
}

void UidlLedger::WriteFailed()
{
    if (append_fd_ >= 0) {
        ::close(append_fd_);
        append_fd_ = -1;
    }
}

int UidlLedger::Sync()
{
    if (append_fd_ < 0)
        return 0;
    return ::fdatasync(append_fd_) == 0 ? 0 : errno;
}

int UidlLedger::Save()
{
    std::string tmp = path_ + ".tmp";
    // A .tmp left by a crash is truncated and reused. The mode given to open applies only to a new
    // file, hence the fchmod.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::fchmod(fd, 0600);
    // Written in pieces of about 64 KiB, so a big record is never all in
    // memory twice.
    std::string data = std::string(kHeader) + "\n";
    int rc = 0;
    uidls_.ForEach([&](Ref ref) {
        // After a write error the rest of the walk does nothing, so the first error is kept.
        if (rc != 0 || !Recorded(ref))
            return;
        data += uidls_.At(ref);
        data += '\n';
        if (data.size() >= 64 * 1024) {
            rc = posix_file::WriteAll(fd, data.data(), data.size());
            data.clear();
        }
    });
    if (rc == 0)
        rc = posix_file::WriteAll(fd, data.data(), data.size());
    if (rc == 0 && ::fsync(fd) != 0)
        rc = errno;
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0)
        rc = errno;
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    if (append_fd_ >= 0) { // it points at the replaced file now
        ::close(append_fd_);
        append_fd_ = -1;
    }
    // An error here comes after the rename: the new record is already in place, but the rename may
    // not be durable.
    return posix_file::SyncDirectory(dir_);
}
