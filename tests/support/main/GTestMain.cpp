// The main of every test binary. A process that ends while its tests are
// still running (exit() called by the code under test, or by anything it
// runs) would end with the status that code chose, often 0, and CTest would
// count its tests as passed without their assertions. An exit handler,
// armed for the length of RUN_ALL_TESTS, makes such an end a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

std::atomic<bool> gRunning {false};
pid_t gTestProcess = -1;

void FailUnfinishedRun()
{
    // Children forked by a test inherit the handler; only this process counts.
    if (!gRunning.load() || getpid() != gTestProcess)
        return;
    fflush(stdout);
    static const char kText[] = "test process exited before its tests finished; counting it as failed\n";
    ssize_t written = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)written;
    _exit(1);
}

bool RunsADeathTestStatement()
{
#ifdef GTEST_FLAG_GET
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
#else
    return !::testing::GTEST_FLAG(internal_run_death_test).empty();
#endif
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // A death test's child is meant to end early.
    if (!RunsADeathTestStatement()) {
        gTestProcess = getpid();
        std::atexit(FailUnfinishedRun);
        gRunning = true;
    }
    int status = RUN_ALL_TESTS();
    gRunning = false;
    return status;
}
