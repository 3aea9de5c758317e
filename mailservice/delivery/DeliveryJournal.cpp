/*
 * Appends one text line per message about to enter new/, and turns lines left by a killed run back
 * into ledger entries. The writing side shares one descriptor, -1 while closed: Prepare opens it,
 * Write needs it open, Clear empties the file between batches, and Remove closes and unlinks it.
 * Recover reads the file by path through its own stream, checks each parsed line against new/, and
 * looks up the rest in cur/ in batches. It unlinks the journal only after all of that has
 * succeeded.
 */
#include <mailservice/delivery/DeliveryJournal.h>

#include <mailservice/delivery/UidlLedger.h>

#include <kit/support/PosixFile.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Intents not found in new/ are looked for in cur/ this many at a time, so
// a long journal never has to be held whole.
constexpr size_t kLookupBatch = 4096;

struct Intent {
    DeliveryJournal::Kind kind;
    uint64_t size = 0;
    std::string key;
    std::string name;
};

// "<kind> <size> <key> <name>" without its newline; false for anything else.
bool Parse(std::string_view line, Intent* out)
{
    // Fields are filled as they are parsed, so after false the intent may be half set and must be
    // dropped.
    if (line.size() < 2 || (line[0] != 'u' && line[0] != 'd') || line[1] != ' ')
        return false;
    out->kind = static_cast<DeliveryJournal::Kind>(line[0]);
    line.remove_prefix(2);
    const size_t size_end = line.find(' ');
    if (size_end == std::string_view::npos || size_end == 0)
        return false;
    // The digits must reach exactly to the space: "12x" stops early and a number beyond 64 bits
    // sets ec, and both reject the line.
    auto [end, ec] = std::from_chars(line.data(), line.data() + size_end, out->size);
    if (ec != std::errc() || end != line.data() + size_end)
        return false;
    line.remove_prefix(size_end + 1);
    const size_t key_end = line.find(' ');
    if (key_end == std::string_view::npos || !UidlLedger::Valid(line.substr(0, key_end)))
        return false;
    out->key = std::string(line.substr(0, key_end));
    // The name is the whole rest of the line, so it may hold spaces while the key cannot. With '/'
    // and the dot names refused, it can only mean an entry directly in the directory searched.
    const std::string_view name = line.substr(key_end + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    out->name = std::string(name);
    return true;
}

// A regular file `name` in the directory dir_fd, `size` bytes long.
bool HasFile(int dir_fd, const char* name, uint64_t size)
{
    struct stat st { };
    // A negative dir_fd counts as not found, so when new/ cannot be opened every unrecorded intent
    // goes on to the cur/ lookup.
    return dir_fd >= 0 && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == size;
}

// Records `intent` in its ledger unless it is there: 0 or an errno value.
int RecordIntent(const Intent& intent, UidlLedger& record, UidlLedger& digests, size_t* recorded)
{
    UidlLedger& ledger = intent.kind == DeliveryJournal::Kind::kUidl ? record : digests;
    // This check makes a repeated recovery harmless: a key appended by a run that died before the
    // unlink is not added twice.
    if (ledger.Contains(intent.key))
        return 0;
    int rc = ledger.Append(intent.key);
    if (rc == 0)
        ++*recorded;
    return rc;
}

// Looks for each of `intents` in cur/ as "<name>:2,<flags>" (or "<name>")
// with its size, and records those found.
int LookInCur(const std::string& maildir, const std::vector<Intent>& intents, UidlLedger& record, UidlLedger& digests,
              size_t* recorded)
{
    if (intents.empty())
        return 0;
    // The map's keys are views into the names in `intents`, which must stay unchanged while it is
    // in use.
    std::unordered_map<std::string_view, const Intent*> by_name;
    for (const Intent& intent : intents)
        by_name.emplace(intent.name, &intent);
    DIR* dir = ::opendir((maildir + "/cur").c_str());
    if (dir == nullptr)
        return errno == ENOENT ? 0 : errno;
    int rc = 0;
    errno = 0;
    while (rc == 0 && !by_name.empty()) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            rc = errno;
            break;
        }
        std::string_view name(entry->d_name);
        // For "17.a:2,S" the lookup uses "17.a"; without a colon, substr(0, npos) yields the whole
        // name.
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos && name.substr(colon, 3) != ":2,")
            continue;
        auto it = by_name.find(name.substr(0, colon));
        if (it == by_name.end() || !HasFile(::dirfd(dir), entry->d_name, it->second->size))
            continue;
        rc = RecordIntent(*it->second, record, digests, recorded);
        by_name.erase(it);
    }
    ::closedir(dir);
    return rc;
}

} // namespace

DeliveryJournal::DeliveryJournal(const std::string& record_path)
{
    const std::string suffix = ".uidl";
    // The suffix is swapped, not extended: "ab.uidl" gives "ab.journal", while a path without it
    // just gains ".journal".
    const bool has_suffix = record_path.size() > suffix.size() &&
                            record_path.compare(record_path.size() - suffix.size(), suffix.size(), suffix) == 0;
    path_ = (has_suffix ? record_path.substr(0, record_path.size() - suffix.size()) : record_path) + ".journal";
}

DeliveryJournal::~DeliveryJournal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string DeliveryJournal::Line(Kind kind, std::string_view key, uint64_t size, std::string_view name)
{
    std::string line;
    // Only a size hint: five bytes for kind, spaces and newline, plus 19 digits.
    line.reserve(key.size() + name.size() + 24);
    line += static_cast<char>(kind);
    line += ' ';
    line += std::to_string(size);
    line += ' ';
    line += key;
    line += ' ';
    line += name;
    line += '\n';
    return line;
}

int DeliveryJournal::Prepare()
{
    if (fd_ >= 0)
        return 0;
    // O_APPEND puts each line at the current end of file, whichever thread writes it. It also
    // makes the first write after Clear start at offset 0; otherwise the old offset would leave a
    // hole of zero bytes.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    fd_ = fd;
    return 0;
}

int DeliveryJournal::Write(std::string_view line) const
{
    const int fd = fd_.load();
    if (fd < 0)
        return EBADF;
    return posix_file::WriteAll(fd, line.data(), line.size());
}

int DeliveryJournal::Clear()
{
    if (fd_ < 0)
        return 0;
    return ::ftruncate(fd_, 0) == 0 ? 0 : errno;
}

int DeliveryJournal::Remove()
{
    if (fd_ < 0)
        return 0; // never opened by this object: not ours to remove
    ::close(fd_.exchange(-1));
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int DeliveryJournal::Recover(const std::string& maildir, UidlLedger& record, UidlLedger& digests)
{
    recovered_ = 0;
    FILE* f = std::fopen(path_.c_str(), "re");
    if (f == nullptr)
        return errno == ENOENT ? 0 : errno;
    const int new_fd = ::open((maildir + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<Intent> elsewhere; // not in new/
    int rc = 0;
    char line[1024];
    // A line over 1023 bytes arrives in pieces. One of 1500 bytes gives 1023 without a newline,
    // then 477 with one; the flag drops that tail too, so it is not parsed as an intent.
    bool in_long_line = false;
    while (rc == 0 && std::fgets(line, sizeof line, f)) {
        std::string_view s(line);
        const bool whole = !s.empty() && s.back() == '\n';
        const bool skip = in_long_line || !whole; // longer than any intent, or torn
        in_long_line = !whole;
        if (skip)
            continue;
        s.remove_suffix(1);
        Intent intent;
        if (!Parse(s, &intent))
            continue;
        if (HasFile(new_fd, intent.name.c_str(), intent.size)) {
            rc = RecordIntent(intent, record, digests, &recovered_);
            continue;
        }
        // Keys already recorded need no file, so they are kept out of the costlier scan of cur/.
        const UidlLedger& ledger = intent.kind == Kind::kUidl ? record : digests;
        if (ledger.Contains(intent.key))
            continue;
        elsewhere.push_back(std::move(intent));
        if (elsewhere.size() >= kLookupBatch) {
            rc = LookInCur(maildir, elsewhere, record, digests, &recovered_);
            elsewhere.clear();
        }
    }
    // fgets also returns null on a read error; taken for the end, it would let a half-read journal
    // be unlinked below.
    if (rc == 0 && std::ferror(f))
        rc = EIO;
    std::fclose(f);
    if (new_fd >= 0)
        ::close(new_fd);
    if (rc == 0)
        rc = LookInCur(maildir, elsewhere, record, digests, &recovered_);
    // The new record lines must be durable before the journal goes, as until then it is the
    // lasting trace of these deliveries.
    if (rc == 0 && recovered_ > 0) {
        rc = record.Sync();
        digests.Sync(); // a lost digest can only make a message come twice
    }
    if (rc != 0)
        return rc;
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}
