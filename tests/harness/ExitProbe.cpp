// A test binary whose tests end their process in different ways; run by
// GTestMainTest with a filter that picks one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

TEST(ExitProbe, Passes)
{
    EXPECT_EQ(1 + 1, 2);
}

TEST(ExitProbe, ExitsWithZero)
{
    std::exit(0);
}

TEST(ExitProbe, ExitsWithZeroBeforeALaterTest)
{
    std::exit(0);
}

TEST(ExitProbe, ZLaterTest)
{
    EXPECT_EQ(2 + 2, 4);
}

TEST(ExitProbe, ChildExitsWithZero)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::exit(0); // a child's own exit keeps its status
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExitProbe, Fails)
{
    EXPECT_EQ(1 + 1, 3);
}
