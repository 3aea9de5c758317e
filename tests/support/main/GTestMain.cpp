// The main of every test binary. A process that ends while its tests are
// still running (exit() called by the code under test, or by anything it
// runs) would end with the status that code chose, often 0, and CTest would
// count its tests as passed without their assertions. An exit handler,
// armed for the length of RUN_ALL_TESTS, makes such an end a failure.
//
// Each test process also gets an XDG_RUNTIME_DIR of its own (0700, removed
// as it ends), which the programs it starts inherit: the launch locks, the
// report sockets and the default mail socket of this run then never meet
// another run's, nor the user's own (a developer's /run/user/<uid>, or the
// machine-wide fallback /tmp/vexamund-<uid>). A test that needs another
// runtime directory sets its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

std::atomic<bool> gRunning {false};
pid_t gTestProcess = -1;

// The runtime directory this process made; removed as it ends, by this
// process only (a forked child inherits the path).
std::string gRuntimeDirectory;
pid_t gRuntimeOwner = -1;

void RemoveRuntimeDirectory()
{
    if (gRuntimeDirectory.empty() || getpid() != gRuntimeOwner)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(gRuntimeDirectory, ignored);
    gRuntimeDirectory.clear();
}

void MakeRuntimeDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/vx-runtime-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("cannot make a runtime directory for the tests");
        std::exit(1);
    }
    gRuntimeDirectory = pattern;
    gRuntimeOwner = getpid();
    setenv("XDG_RUNTIME_DIR", gRuntimeDirectory.c_str(), 1);
    std::atexit(RemoveRuntimeDirectory);
}

void FailUnfinishedRun()
{
    // Children forked by a test inherit the handler; only this process counts.
    if (!gRunning.load() || getpid() != gTestProcess)
        return;
    fflush(stdout);
    RemoveRuntimeDirectory();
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
    // A death test's child is meant to end early, and keeps its parent's
    // runtime directory.
    if (RunsADeathTestStatement())
        return RUN_ALL_TESTS();
    MakeRuntimeDirectory();
    gTestProcess = getpid();
    std::atexit(FailUnfinishedRun);
    gRunning = true;
    int status = RUN_ALL_TESTS();
    gRunning = false;
    return status;
}
