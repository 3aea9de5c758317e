/*
 * Takes the on-disk UIDL ledger through open, append, listing, save and reopen, each test in its
 * own temporary directory. Where a test checks what was recorded, it lets one ledger go out of
 * scope and opens another with the same directory and key, so the answer comes from the file and
 * not from memory. Those scopes are needed, because a second ledger for the same key cannot open
 * while the first is alive.
 */
#include <mailservice/delivery/UidlLedger.h>

#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

TEST(UidlLedger, AppendedEntriesSurviveAndTheFileIsPrivate)
{
    TempDir dir;
    std::string state = dir.File("state");
    std::string path;
    {
        UidlLedger ledger(state, "alice@localhost:995");
        ASSERT_EQ(ledger.Open(), 0);
        EXPECT_EQ(ledger.Append("uid-1"), 0);
        EXPECT_EQ(ledger.Append("uid-2"), 0);
        EXPECT_EQ(ledger.Sync(), 0);
        // The refusal has to happen before anything is written: the reopened ledger below must not
        // contain this entry either.
        EXPECT_EQ(ledger.Append("bad uid"), EINVAL);
        path = ledger.path();
    }
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also carries the file type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(path.find("alice"), std::string::npos); // named by a hash only

    UidlLedger again(state, "alice@localhost:995");
    ASSERT_EQ(again.Open(), 0);
    EXPECT_TRUE(again.Contains("uid-1"));
    EXPECT_TRUE(again.Contains("uid-2"));
    EXPECT_FALSE(again.Contains("bad uid"));

    // Another key in the same state directory gets its own file, so it opens empty, and the lock
    // that "again" still holds does not stop it.
    UidlLedger other(state, "bob@localhost:995");
    ASSERT_EQ(other.Open(), 0);
    EXPECT_EQ(other.size(), 0u);
}

TEST(UidlLedger, AStateDirWithMissingParentsIsMadePrivate)
{
    TempDir dir;
    const std::string state = dir.File("local/state/vexamund");
    // With an empty umask the modes seen below are the ones the ledger asked for, not ones the
    // environment narrowed. It is restored before the ASSERT, which returns from the test on
    // failure and would otherwise leave the whole process without a umask.
    mode_t old = umask(0);
    UidlLedger ledger(state, "alice@localhost:995");
    int opened = ledger.Open();
    umask(old);
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(ledger.Append("uid-1"), 0);
    for (const std::string& made : {dir.File("local"), dir.File("local/state"), state}) {
        struct stat st { };
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

TEST(UidlLedger, PruneAndSaveRewritesCompactly)
{
    TempDir dir;
    std::string state = dir.File("state");
    {
        UidlLedger ledger(state, "k");
        ASSERT_EQ(ledger.Open(), 0);
        for (const char* u : {"a", "b", "c"})
            ASSERT_EQ(ledger.Append(u), 0);
        // "a" and "c" are not listed after this point, so RetainListed drops them. "zz" is listed
        // but was never appended, so it gets a reference without becoming an entry.
        ledger.BeginListing();
        const UidlLedger::Ref b = ledger.Listed("b");
        ASSERT_NE(b, UidlSet::kNone);
        ASSERT_NE(ledger.Listed("zz"), UidlSet::kNone);
        EXPECT_TRUE(ledger.ListedOnce(b));
        EXPECT_EQ(ledger.Listed("b"), b);
        EXPECT_FALSE(ledger.ListedOnce(b)) << "a UIDL listed for two messages";
        EXPECT_TRUE(ledger.RetainListed());
        EXPECT_FALSE(ledger.Contains("zz")) << "listed is not recorded";
        ASSERT_EQ(ledger.Save(), 0);
        ASSERT_EQ(ledger.Append("d"), 0); // appends go to the new file
    }
    UidlLedger ledger(state, "k");
    ASSERT_EQ(ledger.Open(), 0);
    // Three appended, "a" and "c" pruned, "d" added after the save: two remain.
    EXPECT_EQ(ledger.size(), 2u);
    EXPECT_TRUE(ledger.Contains("b"));
    EXPECT_TRUE(ledger.Contains("d"));
}

TEST(UidlLedger, TornLastLineIsIgnoredAndNotAppendedToAndForeignFilesRefused)
{
    TempDir dir;
    std::string state = dir.File("state");
    std::string path;
    {
        UidlLedger ledger(state, "k");
        ASSERT_EQ(ledger.Open(), 0);
        ASSERT_EQ(ledger.Append("whole"), 0);
        path = ledger.path();
    }
    // No newline follows "tor", as when a write was cut short.
    std::string text = TempDir::Read(path) + "tor";
    // Write takes a name relative to the directory; the extra 1 skips the slash after the
    // directory's path.
    dir.Write(path.substr(dir.path().size() + 1), text);
    {
        UidlLedger ledger(state, "k");
        ASSERT_EQ(ledger.Open(), 0);
        EXPECT_TRUE(ledger.Contains("whole"));
        EXPECT_FALSE(ledger.Contains("tor"));
        ASSERT_EQ(ledger.Append("next"), 0); // must not run into the torn line
    }
    {
        UidlLedger ledger(state, "k");
        ASSERT_EQ(ledger.Open(), 0);
        EXPECT_EQ(ledger.size(), 2u);
        EXPECT_TRUE(ledger.Contains("whole"));
        EXPECT_TRUE(ledger.Contains("next"));
    }
    // The first line is not one the ledger writes, so Open refuses the file even though "whole"
    // below it would pass as an entry.
    dir.Write(path.substr(dir.path().size() + 1), "something else\nwhole\n");
    UidlLedger ledger(state, "k");
    EXPECT_EQ(ledger.Open(), EINVAL);
}

TEST(UidlLedger, SecondSessionOfTheSameAccountIsLockedOut)
{
    TempDir dir;
    UidlLedger first(dir.File("state"), "k");
    ASSERT_EQ(first.Open(), 0);
    UidlLedger second(dir.File("state"), "k");
    EXPECT_EQ(second.Open(), EWOULDBLOCK);
}
