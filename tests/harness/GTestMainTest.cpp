/*
 * Runs the probe binary VX_EXIT_PROBE as a child process and judges its test main from outside, by
 * exit status, output and what stays on disk. The parameterized test picks probe tests with a
 * filter and compares the status and the log with the case. The runtime directory test passes a
 * file name through the environment, reads back the path and mode the probe wrote there, and then
 * looks for that path. That last look makes sense only once the child has ended.
 */
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

struct ExitCase {
    const char* name;
    const char* argument; // to the probe
    int status;           // of the whole test process
    bool saysUnfinished;  // the main's line on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExitCase. Failures then show the case's name instead of its raw bytes.
void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class GTestMainTest : public ::testing::TestWithParam<ExitCase> { };

TEST_P(GTestMainTest, AnExitBeforeTheTestsFinishedFails)
{
    const ExitCase& c = GetParam();
    TempDir dir("vx-harness-");
    std::string log = dir.File("probe.log");
    EXPECT_EQ(Subprocess::Run({VX_EXIT_PROBE, c.argument}, log), c.status);
    std::string output = TempDir::Read(log);
    // Checked in both directions: an ordinary failing test also exits with 1, but must not print
    // this line.
    EXPECT_EQ(output.find("test process exited before its tests finished; counting it as failed\n") !=
                  std::string::npos,
              c.saysUnfinished)
        << output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GTestMainTest,
    ::testing::Values(ExitCase {"Passing", "--gtest_filter=ExitProbe.Passes", 0, false},
                      ExitCase {"ExitInATest", "--gtest_filter=ExitProbe.ExitsWithZero", 1, true},
                      ExitCase {"ExitBeforeALaterTest",
                                "--gtest_filter=ExitProbe.ExitsWithZeroBeforeALaterTest:ExitProbe.ZLaterTest", 1, true},
                      ExitCase {"ChildExit", "--gtest_filter=ExitProbe.ChildExitsWithZero", 0, false},
                      ExitCase {"Failing", "--gtest_filter=ExitProbe.Fails", 1, false},
                      ExitCase {"Listing", "--gtest_list_tests", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test process runs with an XDG_RUNTIME_DIR of its own, made 0700
// under TMPDIR, and removes it as it ends: after its tests, and when it
// ends early.
TEST(GTestMainRuntime, EachTestProcessHasAPrivateRuntimeDirectoryRemovedAtItsEnd)
{
    const char* ours = std::getenv("XDG_RUNTIME_DIR");
    for (const char* test : {"ExitProbe.TellsItsRuntimeDirectory", "ExitProbe.TellsItsRuntimeDirectoryAndExits"}) {
        SCOPED_TRACE(test);
        TempDir dir("vx-harness-");
        const std::string told = dir.File("runtime.txt");
        // The status is not compared here, since one of the two probes leaves through exit(0) in
        // mid-test.
        Subprocess::Run({"env", "TMPDIR=" + dir.path(), "VX_PROBE_RUNTIME=" + told, VX_EXIT_PROBE,
                         std::string("--gtest_filter=") + test},
                        dir.File("probe.log"));
        const std::string text = TempDir::Read(told);
        const std::string path = text.substr(0, text.find('\n'));
        ASSERT_FALSE(path.empty()) << TempDir::Read(dir.File("probe.log"));
        EXPECT_EQ(path.rfind(dir.path() + "/vx-runtime-", 0), 0u) << path;
        EXPECT_NE(path, ours != nullptr ? ours : "") << "the probe shares this process's runtime directory";
        // What follows the path and its newline is st_mode in octal: 40000 for a directory plus
        // 0700.
        EXPECT_EQ(text.substr(path.size() + 1), "40700\n");
        struct stat st { };
        // lstat does not follow links, so even a dangling symbolic link left at this path would be
        // noticed.
        EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " was left behind";
    }
}

} // namespace
