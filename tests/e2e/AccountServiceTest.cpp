// Account against the real mail service: installing, reading back by index,
// and the placeholder for indexes the service does not hold.

#include <app/Account.h>
#include <tests/support/MailService.h>

#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

namespace {

TEST(AccountServiceTest, IndexesOutsideTheServicesListGiveThePlaceholder)
{
    TempDir dir("vx-acct-svc-");
    MailService service(dir.path(), MailService::Options {});
    ASSERT_TRUE(service.Start());

    Account first("first", "pw-one", "pop.one.test", "One", "one@test");
    // A record the utility would never make: settings other than 0, 900,
    // 0, 0, so that reading it back shows they come from the service.
    Account second("second", "pw-two", "pop.two.test", "Two Name", "two@reply.test");
    second.days = 3;
    second.interval = 60;
    second.port = 7;
    second.auth_method = 1;
    ASSERT_EQ(set_pop_account(&first, 0, true), 0);
    ASSERT_EQ(set_pop_account(&second, 1, true), 0);
    ASSERT_EQ(count_pop_accounts(), 2);

    Account byIndex(1L);
    EXPECT_STREQ(byIndex.pop_name, "second");
    EXPECT_STREQ(byIndex.pop_password, "pw-two");
    EXPECT_STREQ(byIndex.pop_host, "pop.two.test");
    EXPECT_STREQ(byIndex.real_name, "Two Name");
    EXPECT_STREQ(byIndex.reply_to, "two@reply.test");
    EXPECT_EQ(byIndex.days, 3);
    EXPECT_EQ(byIndex.interval, 60);
    EXPECT_EQ(byIndex.port, 7);
    EXPECT_EQ(byIndex.auth_method, 1);

    for (long index : {5L, 2L, -1L}) {
        Account placeholder(index);
        EXPECT_STREQ(placeholder.pop_name, "[username]") << index;
        EXPECT_STREQ(placeholder.pop_password, "[password]") << index;
        EXPECT_STREQ(placeholder.pop_host, "[host]") << index;
        EXPECT_STREQ(placeholder.real_name, "[real name]") << index;
        EXPECT_STREQ(placeholder.reply_to, "[reply-to address]") << index;
        EXPECT_EQ(placeholder.days, 0) << index;
        EXPECT_EQ(placeholder.interval, 900) << index;
        EXPECT_EQ(placeholder.port, 0) << index;
        EXPECT_EQ(placeholder.auth_method, 0) << index;
    }

    // Set(0) replaces account 0 and the service keeps the last one installed.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(second.Set(0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    Account zero(0L);
    EXPECT_STREQ(zero.pop_name, "second");

    // Set installs for good: a service stopped and started again on the
    // same files still holds it.
    service.Stop();
    ASSERT_TRUE(service.Start());
    Account kept(0L);
    EXPECT_STREQ(kept.pop_name, "second");
    EXPECT_STREQ(kept.pop_host, "pop.two.test");

    service.Kill();
    ::testing::internal::CaptureStdout();
    MailError = false;
    EXPECT_EQ(first.Set(0), static_cast<status_t>(0x80008000));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Mail Deamon apparently not running..\n");
    EXPECT_TRUE(MailError.load());
    MailError = false;
}

// Every text of the service's record arrives whole, up to its field's width.
TEST(AccountServiceTest, FullWidthFieldsComeBackWhole)
{
    TempDir dir("vx-acct-svc-");
    MailService service(dir.path(), MailService::Options {});
    ASSERT_TRUE(service.Start());

    const std::string user(31, 'u'), password(31, 'p'), host(63, 'h'), real(127, 'r'), reply(127, 'a');
    Account full(user.c_str(), password.c_str(), host.c_str(), real.c_str(), reply.c_str());
    ASSERT_EQ(std::string(full.real_name), real);
    ASSERT_EQ(set_pop_account(&full, 0, true), 0);

    Account back(0L);
    EXPECT_EQ(std::string(back.pop_name), user);
    EXPECT_EQ(std::string(back.pop_password), password);
    EXPECT_EQ(std::string(back.pop_host), host);
    EXPECT_EQ(std::string(back.real_name), real);
    EXPECT_EQ(std::string(back.reply_to), reply);
}

} // namespace
