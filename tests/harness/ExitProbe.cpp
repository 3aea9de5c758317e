// A test binary whose tests end their process in different ways; run by
// GTestMainTest with a filter that picks one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes this process's XDG_RUNTIME_DIR and its mode (octal, as stat
// gives it) to the file VX_PROBE_RUNTIME names.
void TellRuntimeDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* out = std::getenv("VX_PROBE_RUNTIME");
    ASSERT_NE(runtime, nullptr);
    ASSERT_NE(out, nullptr);
    struct stat st { };
    ASSERT_EQ(stat(runtime, &st), 0) << runtime;
    std::ofstream(out) << runtime << "\n" << std::oct << st.st_mode << "\n";
}

} // namespace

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

TEST(ExitProbe, TellsItsRuntimeDirectory)
{
    ASSERT_NO_FATAL_FAILURE(TellRuntimeDirectory());
}

TEST(ExitProbe, TellsItsRuntimeDirectoryAndExits)
{
    ASSERT_NO_FATAL_FAILURE(TellRuntimeDirectory());
    std::exit(0);
}
