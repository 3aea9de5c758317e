#include <Subprocess.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct ExitCase {
    const char* name;
    const char* argument; // to the probe
    int status;           // of the whole test process
    bool saysUnfinished;  // the main's line on standard error
};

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

} // namespace
