// An Account read from an account file: its password is read through
// BNode's secret path, so no heap block given back on the way holds it
// (FreedBlockWatch, compiled into this program alone, looks into each).
#include <app/Account.h>

#include <tests/support/TempDir.h>
#include <tests/support/watch/FreedBlockWatch.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <sys/xattr.h>

TEST(AccountSecretHeapTest, ReadingAnAccountFileLeavesNoFreedCopyOfThePassword)
{
    TempDir dir("vx-account-heap-");
    const std::string file = dir.Write("acct", "");
    const std::string user = "carol", password = "file-password-Xr42-past-the-inline-buffer";
    if (setxattr(file.c_str(), "user.password", password.data(), password.size(), 0) != 0)
        GTEST_SKIP() << "the temporary directory's file system has no user xattrs";
    ASSERT_EQ(setxattr(file.c_str(), "user.username", user.data(), user.size(), 0), 0);
    entry_ref ref;
    ASSERT_EQ(get_ref_for_path(file.c_str(), &ref), B_OK);

    freed_block_watch::Arm(std::string_view(password).substr(5, 20));
    {
        Account account(&ref);
        // Compared as views: a string made here would be a freed copy of its own.
        EXPECT_TRUE(std::string_view(account.pop_password) ==
                    std::string_view(password).substr(0, sizeof account.pop_password - 1));
        EXPECT_STREQ(account.pop_name, "carol");
    }
    EXPECT_EQ(freed_block_watch::Disarm(), 0u) << "a heap block given back held the password";
}
