/*
 * Checks that a lock can be taken repeatedly by its holder, is released only after as many
 * unlocks, and keeps other threads out meanwhile. The first test moves the count up and down with
 * helper threads joined at once, so its steps stay sequential; the second lets eight threads
 * contend for one counter.
 */
#include <kit/support/BLocker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(BLocker, HolderMayLockAgainAndReleasesAfterAsManyUnlocks)
{
    BLocker locker("Mail Poll Lock");
    EXPECT_STREQ(locker.Name(), "Mail Poll Lock");
    ASSERT_TRUE(locker.Lock());
    ASSERT_TRUE(locker.Lock());
    ASSERT_TRUE(locker.Lock());
    EXPECT_EQ(locker.CountLocks(), 3);
    EXPECT_TRUE(locker.IsLocked());

    // Starts as the wrong answer, so the check passes only if IsLocked speaks for the calling
    // thread and not for the lock as a whole.
    bool otherSeesLocked = true;
    std::thread([&] { otherSeesLocked = locker.IsLocked(); }).join();
    EXPECT_FALSE(otherSeesLocked);

    // A thread that does not hold it cannot release it.
    std::thread([&] { locker.Unlock(); }).join();
    EXPECT_EQ(locker.CountLocks(), 3);

    locker.Unlock();
    locker.Unlock();
    EXPECT_EQ(locker.CountLocks(), 1);
    EXPECT_TRUE(locker.IsLocked());
    locker.Unlock();
    EXPECT_EQ(locker.CountLocks(), 0);
    EXPECT_FALSE(locker.IsLocked());

    bool otherGotIt = false;
    std::thread([&] {
        otherGotIt = locker.Lock();
        locker.Unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(BLocker, ExcludesOtherThreadsWhileNested)
{
    BLocker locker("exclusion");
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    long counter = 0; // guarded by locker only
    std::atomic<int> inside {0};
    std::atomic<int> maxInside {0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                locker.Lock();
                locker.Lock(); // nested, as Account::Poll does through Set
                int now = ++inside;
                int seen = maxInside.load();
                // Raises the maximum without losing a higher one: a failed exchange reloads seen,
                // and the loop ends once now is no longer greater.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) { }
                counter++;
                --inside;
                locker.Unlock();
                locker.Unlock();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(locker.CountLocks(), 0);
}
