// AccountStore's file: a save that would change nothing writes nothing,
// and the file always holds what a save would have written.
#include <AccountStore.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mail_pop_account Account(const char* user, const char* host)
{
    mail_pop_account a{};
    std::strncpy(a.pop_name, user, sizeof a.pop_name - 1);
    std::strcpy(a.pop_password, "pw");
    std::strncpy(a.pop_host, host, sizeof a.pop_host - 1);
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
        mail_pop_account a{};
        store.Get(i, &a);
        out.push_back(std::string(a.pop_name) + "@" + a.pop_host);
    }
    return out;
}

ino_t Inode(const std::string& path)
{
    struct stat st{};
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
    const ino_t written = Inode(store.path());
    ASSERT_NE(written, 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.Set(0, Account("alice", "pop.one.invalid"), true), 0);
        EXPECT_EQ(store.Set(1, Account("bob", "pop.two.invalid"), true), 0);
    }
    EXPECT_EQ(Inode(store.path()), written) << "the file was written again";

    // A store that loaded the file skips the same way.
    AccountStore reloaded(state);
    ASSERT_TRUE(reloaded.Load().ok());
    EXPECT_EQ(reloaded.Set(1, Account("bob", "pop.two.invalid"), true), 0);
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
        {"changed record saved", [](AccountStore& s, const std::string&) {
             ASSERT_EQ(s.Set(0, Account("carol", "pop.three.invalid"), true), 0);
         }, {"carol@pop.three.invalid", "bob@pop.two.invalid"}},
        {"other record changed in memory only", [](AccountStore& s, const std::string&) {
             ASSERT_EQ(s.Set(1, Account("dave", "pop.four.invalid"), false), 0);
         }, {"alice@pop.one.invalid", "dave@pop.four.invalid"}},
        {"record appended in memory only", [](AccountStore& s, const std::string&) {
             ASSERT_EQ(s.Set(2, Account("erin", "pop.five.invalid"), false), 0);
         }, {"alice@pop.one.invalid", "bob@pop.two.invalid", "erin@pop.five.invalid"}},
        {"file removed", [](AccountStore&, const std::string& file) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
         }, {"alice@pop.one.invalid", "bob@pop.two.invalid"}},
        {"file replaced by an older list", [](AccountStore&, const std::string& file) {
             AccountStore other(file.substr(0, file.rfind('/')) + "/../older");
             ASSERT_EQ(other.Set(0, Account("alice", "pop.one.invalid"), true), 0);
             ASSERT_EQ(::rename(other.path().c_str(), file.c_str()), 0);
         }, {"alice@pop.one.invalid", "bob@pop.two.invalid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vx-store-");
        const std::string state = dir.File("state");
        AccountStore store(state);
        ASSERT_EQ(store.Set(0, Account("alice", "pop.one.invalid"), true), 0);
        ASSERT_EQ(store.Set(1, Account("bob", "pop.two.invalid"), true), 0);
        c.before(store, store.path());
        // The caller's usual save of account 0 as it is now in memory.
        mail_pop_account first{};
        ASSERT_EQ(store.Get(0, &first), 0);
        EXPECT_EQ(store.Set(0, first, true), 0);
        EXPECT_EQ(OnDisk(state), c.want);
        struct stat st{};
        ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}
