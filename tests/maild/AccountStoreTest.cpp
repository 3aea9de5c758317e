// AccountStore's file: a save that would change nothing writes nothing,
// the file always ends up holding what the last save handed over, and a
// burst of saves writes it a few times only.
#include <mailservice/server/AccountStore.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A guard against a hang, never a measurement.
constexpr std::chrono::milliseconds kSaveLimit = std::chrono::seconds(20);

mail_pop_account Account(const char* user, const char* host)
{
    mail_pop_account a = PopAccount(user, "pw", host);
    a.interval = 900;
    return a;
}

// What a fresh store reads from the file, as (user, host) pairs.
std::vector<std::string> OnDisk(const std::string& state)
{
    AccountStore store(state);
    Result<int32_t> loaded = store.Load();
    if (!loaded.ok())
        return {"load failed: " + loaded.message()};
    std::vector<std::string> out;
    for (int32_t i = 0; i < store.Count(); ++i) {
        mail_pop_account a {};
        store.Get(i, &a);
        out.push_back(std::string(a.pop_name) + "@" + a.pop_host);
    }
    return out;
}

ino_t Inode(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(AccountStoreFile, UnchangedSaveWritesNothing)
{
    TempDir dir("vx-store-");
    const std::string state = dir.File("state");
    AccountStore store(state);
    ASSERT_EQ(store.Set(0, Account("alice", "pop.one.invalid"), true), 0);
    ASSERT_EQ(store.Set(1, Account("bob", "pop.two.invalid"), true), 0);
    ASSERT_EQ(store.Flush(kSaveLimit), 0);
    const ino_t written = Inode(store.path());
    ASSERT_NE(written, 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.Set(0, Account("alice", "pop.one.invalid"), true), 0);
        EXPECT_EQ(store.Set(1, Account("bob", "pop.two.invalid"), true), 0);
    }
    ASSERT_EQ(store.Flush(kSaveLimit), 0);
    EXPECT_EQ(Inode(store.path()), written) << "the file was written again";

    // A store that loaded the file skips the same way.
    AccountStore reloaded(state);
    ASSERT_TRUE(reloaded.Load().ok());
    EXPECT_EQ(reloaded.Set(1, Account("bob", "pop.two.invalid"), true), 0);
    ASSERT_EQ(reloaded.Flush(kSaveLimit), 0);
    EXPECT_EQ(Inode(store.path()), written);
}

// Whatever happened before, a save of an unchanged record leaves the file
// holding the list in memory.
TEST(AccountStoreFile, SaveAfterAnyChangeWritesTheWholeList)
{
    struct Case {
        const char* name;
        std::function<void(AccountStore&, const std::string& file)> before;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"changed record saved",
         [](AccountStore& s, const std::string&) {
             ASSERT_EQ(s.Set(0, Account("carol", "pop.three.invalid"), true), 0);
         },
         {"carol@pop.three.invalid", "bob@pop.two.invalid"}},
        {"other record changed in memory only",
         [](AccountStore& s, const std::string&) {
             ASSERT_EQ(s.Set(1, Account("dave", "pop.four.invalid"), false), 0);
         },
         {"alice@pop.one.invalid", "dave@pop.four.invalid"}},
        {"record appended in memory only",
         [](AccountStore& s, const std::string&) {
             ASSERT_EQ(s.Set(2, Account("erin", "pop.five.invalid"), false), 0);
         },
         {"alice@pop.one.invalid", "bob@pop.two.invalid", "erin@pop.five.invalid"}},
        {"file removed",
         [](AccountStore&, const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); },
         {"alice@pop.one.invalid", "bob@pop.two.invalid"}},
        {"file replaced by an older list",
         [](AccountStore&, const std::string& file) {
             AccountStore other(file.substr(0, file.rfind('/')) + "/../older");
             ASSERT_EQ(other.Set(0, Account("alice", "pop.one.invalid"), true), 0);
             ASSERT_EQ(other.Flush(kSaveLimit), 0);
             ASSERT_EQ(::rename(other.path().c_str(), file.c_str()), 0);
         },
         {"alice@pop.one.invalid", "bob@pop.two.invalid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vx-store-");
        const std::string state = dir.File("state");
        AccountStore store(state);
        ASSERT_EQ(store.Set(0, Account("alice", "pop.one.invalid"), true), 0);
        ASSERT_EQ(store.Set(1, Account("bob", "pop.two.invalid"), true), 0);
        ASSERT_EQ(store.Flush(kSaveLimit), 0);
        c.before(store, store.path());
        // The caller's usual save of account 0 as it is now in memory.
        mail_pop_account first {};
        ASSERT_EQ(store.Get(0, &first), 0);
        EXPECT_EQ(store.Set(0, first, true), 0);
        ASSERT_EQ(store.Flush(kSaveLimit), 0);
        EXPECT_EQ(OnDisk(state), c.want);
        struct stat st { };
        ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

namespace {

// Counts the files renamed into a directory under one name: each durable
// write of the accounts file ends with such a rename. The kernel merges an
// event into an identical one still unread, so the renames away from the
// (uniquely named) temporary files are watched too: they keep the events
// apart.
class RenameCounter {
public:
    RenameCounter(const std::string& dir, std::string name) : name_(std::move(name))
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watching_ = fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO) >= 0;
    }
    ~RenameCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool watching() const { return watching_; }
    // Renames seen so far; -1 when events were lost.
    int Count()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->mask & IN_Q_OVERFLOW)
                    overflow_ = true;
                else if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name)
                    ++count_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return overflow_ ? -1 : count_;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool watching_ = false;
    bool overflow_ = false;
    int count_ = 0;
};

} // namespace

// Installs in quick succession, as a poll cycle makes them: each call
// returns at once, the file soon holds exactly the last list, and it was
// written a few times, not once per call.
TEST(AccountStoreFile, BurstOfSavesWritesTheLastListAFewTimes)
{
    TempDir dir("vx-store-");
    const std::string state = dir.File("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    RenameCounter renames(state, "accounts");
    ASSERT_TRUE(renames.watching()) << std::strerror(errno);

    constexpr int kSets = 300;
    constexpr int kSlots = 4; // the first four append, the rest replace
    std::vector<std::string> want(kSlots);
    AccountStore store(state);
    for (int i = 0; i < kSets; ++i) {
        const std::string user = "user" + std::to_string(i);
        const std::string host = "pop" + std::to_string(i % kSlots) + ".invalid";
        ASSERT_EQ(store.Set(i % kSlots, Account(user.c_str(), host.c_str()), true), 0) << i;
        want[i % kSlots] = user + "@" + host;
    }
    // No flush: the saver writes on its own, within moments.
    EXPECT_TRUE(WaitUntil([&] { return OnDisk(state) == want; }, kSaveLimit)) << testing::PrintToString(OnDisk(state));
    ASSERT_EQ(store.Stop(kSaveLimit), 0);
    EXPECT_EQ(OnDisk(state), want) << "a later write brought back an older list";
    const int writes = renames.Count();
    std::cout << kSets << " saving calls wrote the file " << writes << " times\n";
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, kSets / 30) << "the file was written for (nearly) every call";
    struct stat st { };
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// CRC-32 as ISO-HDLC / zlib define it, bit by bit: the reference the file's
// checksum must keep matching, so files written by earlier versions load.
uint32_t ReferenceCrc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t LittleEndianAt(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

} // namespace

TEST(AccountStoreFile, ChecksumIsTheStandardCrc32AtTheEnd)
{
    ASSERT_EQ(ReferenceCrc32("123456789"), 0xCBF43926u); // the published check value

    TempDir dir("vx-store-");
    const std::string state = dir.File("state");
    {
        AccountStore store(state);
        ASSERT_EQ(store.Set(0, Account("alice", "pop.one.invalid"), true), 0);
    }
    const std::string path = state + "/accounts";
    std::string bytes = TempDir::Read(path);
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(LittleEndianAt(bytes, bytes.size() - 4), ReferenceCrc32(bytes.substr(0, bytes.size() - 4)));

    // A file whose checksum was made by the reference loads with its content.
    const size_t host = bytes.find("pop.one.invalid");
    ASSERT_NE(host, std::string::npos);
    bytes[host + 4] = 't'; // pop.tne.invalid
    const uint32_t crc = ReferenceCrc32(bytes.substr(0, bytes.size() - 4));
    for (int i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    ASSERT_EQ(unlink(path.c_str()), 0);
    dir.Write("state/accounts", bytes, 0600);
    EXPECT_EQ(OnDisk(state), std::vector<std::string> {"alice@pop.tne.invalid"});
}
