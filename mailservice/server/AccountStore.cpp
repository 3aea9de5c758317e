/*
 * Keeps the account list in memory behind one mutex and converts it to and from the bytes of the
 * accounts file. Load checks the file step by step, replaces the list once every record has
 * decoded, and tells the saver which version the file holds. Set changes the list, raises version_
 * when the encoded record differs, and hands a copy to the saver when a save is asked for and that
 * version is not covered yet. Encode works only on the list it is given, so the saver can call it
 * without the mutex.
 */
#include <mailservice/server/AccountStore.h>

#include <kit/mailwire/MailWire.h>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint8_t kFileMagic[4] = {'V', 'X', 'A', 'C'};
constexpr uint32_t kFileVersion = 1;
// Magic, version and count take four bytes each, so records start at offset 12. With the trailing
// checksum an empty list is a file of 16 bytes.
constexpr size_t kFileHeader = 12;

// The inner call yields zlib's starting value. The crc32_z form takes a size_t, so the length is
// not narrowed.
uint32_t Crc32(const uint8_t* data, size_t size)
{
    return static_cast<uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, size));
}

void PutU32(uint8_t* p, uint32_t v)
{
    // Least significant byte first, whatever the host's byte order: 400 (0x190) is stored as 90 01
    // 00 00.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t {p[0]} | uint32_t {p[1]} << 8 | uint32_t {p[2]} << 16 | uint32_t {p[3]} << 24;
}

} // namespace

// Members are initialised in declaration order, so path_ reads state_dir_ and not the parameter,
// which has been moved from by then. saver_ is declared last because it needs both.
AccountStore::AccountStore(std::string state_dir)
    : state_dir_(std::move(state_dir)), path_(state_dir_ + "/accounts"), saver_(state_dir_, path_, Encode)
{
}

AccountStore::~AccountStore()
{
    saver_.Stop();
}

Result<int32_t> AccountStore::Load()
{
    // With O_NOFOLLOW a symbolic link in the file's place fails to open. The checks below use
    // fstat on this descriptor, so they judge the very file that is read, even if the path is
    // replaced meanwhile.
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Result<int32_t>::Ok(0);
        int e = errno;
        return Result<int32_t>::Fail(e, path_ + ": cannot read the accounts file: " + std::strerror(e));
    }
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Result<int32_t>::Fail(EINVAL, path_ + ": the accounts file is not a regular file");
    }
    if (st.st_uid != geteuid()) {
        close(fd);
        return Result<int32_t>::Fail(EPERM, path_ + ": the accounts file belongs to uid " + std::to_string(st.st_uid) +
                                                ", not to this user; it holds passwords. Fix it with: chown " +
                                                std::to_string(geteuid()) + " " + path_);
    }
    // Any group or other bit refuses the file: 0640 fails, 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        return Result<int32_t>::Fail(EPERM,
                                     path_ +
                                         ": the accounts file holds passwords but group or others can access it. "
                                         "Fix it with: chmod 600 " +
                                         path_);
    }
    // The largest valid file is 12 + 4096 * 400 + 4 = 1638416 bytes. Testing this before the
    // buffer is allocated keeps a huge file from claiming memory.
    const size_t max_size = kFileHeader + kMaxAccounts * mailwire::kAccountSize + 4;
    const std::string damaged = path_ + ": the accounts file is damaged";
    if (static_cast<uintmax_t>(st.st_size) > max_size) {
        close(fd);
        return Result<int32_t>::Fail(EINVAL, damaged + " (too large)");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read may return less than asked, so it repeats until the buffer is full. An error or an
    // early end leaves done short, which is reported below.
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);

    // The file's bytes are the records' encodings: a byte buffer, wiped by
    // hand on every way out.
    auto fail = [&](const char* why) {
        mailwire::Wipe(bytes);
        return Result<int32_t>::Fail(EINVAL, damaged + " (" + why +
                                                 "); move it away to start "
                                                 "with no accounts");
    };
    if (done != bytes.size())
        return fail("short read");
    // The length test comes first: it keeps the reads of the header and of the last four bytes
    // inside the buffer.
    if (bytes.size() < kFileHeader + 4 || std::memcmp(bytes.data(), kFileMagic, 4) != 0)
        return fail("not an accounts file");
    if (GetU32(&bytes[4]) != kFileVersion)
        return fail("unknown version");
    const uint32_t count = GetU32(&bytes[8]);
    // The limit on count is tested before the product is used. The size must then match exactly:
    // two accounts need 12 + 800 + 4 = 816 bytes.
    if (count > kMaxAccounts || bytes.size() != kFileHeader + count * mailwire::kAccountSize + 4)
        return fail("wrong length");
    if (Crc32(bytes.data(), bytes.size() - 4) != GetU32(&bytes[bytes.size() - 4]))
        return fail("checksum mismatch");

    // Decoding goes into a local list, so a bad record halfway leaves accounts_ and version_ as
    // they were.
    std::vector<AccountRecord> accounts(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (mailwire::DecodeAccount(&bytes[kFileHeader + i * mailwire::kAccountSize], accounts[i].get()) !=
            mailwire::WireError::kNone)
            return fail("unterminated text field");
    }
    mailwire::Wipe(bytes);
    // Locked only now, so Get and Set are not held up by the disk read.
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_ = std::move(accounts);
    // The file was there before this start, so it is taken as durable.
    saver_.Adopt(++version_, st);
    return Result<int32_t>::Ok(static_cast<int32_t>(count));
}

int32_t AccountStore::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(accounts_.size());
}

int32_t AccountStore::Get(int32_t index, mail_pop_account* out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= accounts_.size())
        return EINVAL;
    *out = *accounts_[static_cast<size_t>(index)];
    return 0;
}

int32_t AccountStore::Set(int32_t index, const mail_pop_account& account, bool save)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An index equal to the size is let through, since it appends: with three accounts, 3 appends
    // and 4 is refused. Negatives are caught before the cast would make them huge.
    if (index < 0 || static_cast<size_t>(index) > accounts_.size())
        return EINVAL;
    const bool append = static_cast<size_t>(index) == accounts_.size();
    if (append && accounts_.size() >= kMaxAccounts)
        return ENOSPC;
    bool same = false;
    if (!append) {
        // Compared as they would be written; the two encodings are byte
        // buffers on the stack, wiped by hand.
        uint8_t stored[mailwire::kAccountSize], wanted[mailwire::kAccountSize];
        mailwire::EncodeAccount(*accounts_[static_cast<size_t>(index)], stored);
        mailwire::EncodeAccount(account, wanted);
        same = std::memcmp(stored, wanted, sizeof stored) == 0;
        mailwire::Wipe(stored, sizeof stored);
        mailwire::Wipe(wanted, sizeof wanted);
    }
    if (append)
        accounts_.emplace_back(account);
    else
        accounts_[static_cast<size_t>(index)] = account;
    // A replacement with equal bytes keeps the number, so saving it again finds the version
    // covered. A change made without save still raises it, so a later save of the same record does
    // write.
    if (!same)
        ++version_;
    // Nothing to write when the file holds, or is about to hold, this list.
    if (save && !saver_.Covers(version_)) {
        // Copied and submitted under mutex_, so versions reach the saver in increasing order.
        // Reserving first keeps the vector from moving password records as it grows.
        std::vector<AccountRecord> copy;
        copy.reserve(accounts_.size());
        for (const AccountRecord& record : accounts_)
            copy.emplace_back(*record);
        saver_.Submit(std::move(copy), version_);
    }
    return 0;
}

int32_t AccountStore::Flush(std::chrono::milliseconds limit)
{
    // Called without mutex_, so the list stays usable while this waits for the disk.
    return saver_.Flush(limit);
}

int32_t AccountStore::Stop(std::chrono::milliseconds limit)
{
    return saver_.Stop(limit);
}

std::vector<uint8_t> AccountStore::Encode(const std::vector<AccountRecord>& accounts)
{
    std::vector<uint8_t> bytes(kFileHeader + accounts.size() * mailwire::kAccountSize + 4);
    std::memcpy(bytes.data(), kFileMagic, 4);
    PutU32(&bytes[4], kFileVersion);
    PutU32(&bytes[8], static_cast<uint32_t>(accounts.size()));
    for (size_t i = 0; i < accounts.size(); ++i)
        mailwire::EncodeAccount(*accounts[i], &bytes[kFileHeader + i * mailwire::kAccountSize]);
    // Comes last because the checksum covers the header and all records, but not its own four
    // bytes.
    PutU32(&bytes[bytes.size() - 4], Crc32(bytes.data(), bytes.size() - 4));
    return bytes;
}
