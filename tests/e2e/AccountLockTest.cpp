// The poll lock against the real mail service: an account's check runs with
// the lock held, and so are the reports of a poll.

#include <app/Account.h>
#include <tests/support/MailService.h>

#include <tests/e2e/FirstWordTrap.h>
#include <tests/support/StdoutProbe.h>
#include <tests/support/TempDir.h>

#include <atomic>

#include <gtest/gtest.h>

namespace {

// A POP3 server address that, once a check starts talking to it (its first
// bytes: the TLS hello), notes how deep the poll lock is held, and closes.
class LockWitness {
public:
    std::string Host() const { return fTrap.Host(); }
    int32 Depth() const { return fDepth; } // -1 until a check spoke

private:
    std::atomic<int32> fDepth {-1};
    FirstWordTrap fTrap {[this] { fDepth = Account::Pollock.CountLocks(); }};
};

TEST(AccountLockTest, PollHoldsTheLockThroughTheCheckAndItsReports)
{
    TempDir dir("vx-acct-lock-");
    MailService service(dir.path(), MailService::Options {});
    ASSERT_TRUE(service.Start());
    MailError = false;

    std::string host;
    int32 depthInCheck = -1;
    std::vector<int32> depths;
    std::string text;
    status_t status = 0;
    {
        LockWitness witness;
        host = witness.Host();
        Account account("alice", "alice-secret", host.c_str(), "", "");
        StdoutProbe output([&](const std::string&) { depths.push_back(Account::Pollock.CountLocks()); });
        status = account.Poll();
        text = output.Text();
        depthInCheck = witness.Depth();
    }
    EXPECT_NE(status, 0) << "the server closes on the check";
    EXPECT_EQ(depthInCheck, 1) << "the check ran without the poll lock";
    // "Polling ..." and the check's failure, both with the lock held.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Polling alice@" + host + "....\n") << text;
    EXPECT_EQ(depths, (std::vector<int32> {1, 1})) << text;
    EXPECT_EQ(Account::Pollock.CountLocks(), 0);
    EXPECT_FALSE(MailError.load());
}

} // namespace
