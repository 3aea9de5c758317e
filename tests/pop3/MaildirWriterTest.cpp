/*
 * Drives MaildirWriter against temporary directories and checks the files, modes and error codes
 * it leaves. A delivery runs Prepare once, then Begin, Write and Commit or Abort per message, with
 * Settle clearing what remains in tmp.
 */
#include <mailservice/delivery/MaildirWriter.h>

#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace {

unsigned Mode(const std::string& path)
{
    struct stat st { };
    // A path that cannot be read yields 0, which matches neither 0700 nor 0600, so a missing entry
    // fails the comparison.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST(MaildirWriter, DeliversIntoNewWithPrivateModes)
{
    TempDir dir;
    std::string root = dir.File("Mail");
    MaildirWriter writer(root);
    ASSERT_EQ(writer.Prepare(), 0);
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        EXPECT_EQ(Mode(root + sub), 0700u) << sub;

    std::string big(200 * 1024, 'b'); // larger than the write buffer
    ASSERT_EQ(writer.Begin(), 0);
    ASSERT_EQ(writer.Write("Subject: a\n\n", 12), 0);
    ASSERT_EQ(writer.Write(big.data(), big.size()), 0);
    ASSERT_EQ(writer.Write("end\n", 4), 0);
    ASSERT_EQ(writer.Commit(), 0);
    ASSERT_EQ(writer.SyncNew(), 0);
    // Copied now because the second Commit makes last_path() name another file.
    std::string first = writer.last_path();

    ASSERT_EQ(writer.Begin(), 0);
    ASSERT_EQ(writer.Write("x\n", 2), 0);
    writer.Abort();
    ASSERT_EQ(writer.Begin(), 0);
    ASSERT_EQ(writer.Write("second\n", 7), 0);
    ASSERT_EQ(writer.Commit(), 0);
    // Two commits and one abort leave a single entry here; Settle takes it to zero.
    EXPECT_EQ(TempDir::Names(root + "/tmp").size(), 1u); // until the delivery is recorded
    writer.Settle();

    EXPECT_EQ(TempDir::Names(root + "/tmp").size(), 0u);
    auto names = TempDir::Names(root + "/new");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(TempDir::Read(first), "Subject: a\n\n" + big + "end\n");
    EXPECT_EQ(TempDir::Read(writer.last_path()), "second\n");
    EXPECT_EQ(Mode(first), 0600u);
}

TEST(MaildirWriter, MissingParentsAreMadePrivateToo)
{
    // maildir = "~/Mail/inbox" on a home without ~/Mail yet.
    TempDir dir;
    // With no umask bits to strip permissions, 0700 must come from the writer itself.
    mode_t old = umask(0);
    int prepared = MaildirWriter(dir.File("Mail/inbox")).Prepare();
    // The umask belongs to the whole process, so it is restored before an ASSERT can return early.
    umask(old);
    ASSERT_EQ(prepared, 0);
    EXPECT_EQ(Mode(dir.File("Mail")), 0700u);
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        EXPECT_EQ(Mode(dir.File("Mail/inbox") + sub), 0700u) << sub;
}

TEST(MaildirWriter, ReportsWhatStopsDelivery)
{
    TempDir dir;
    std::string root = dir.File("Mail");
    dir.Write("Mail/tmp", "not a directory");
    MaildirWriter writer(root);
    EXPECT_EQ(writer.Prepare(), ENOTDIR);
    // Begin after a failed Prepare reports the same error code.
    EXPECT_EQ(writer.Begin(), ENOTDIR);
    EXPECT_EQ(MaildirWriter("").Prepare(), EINVAL);
}
