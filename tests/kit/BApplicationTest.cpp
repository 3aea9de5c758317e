#include <kit/app/AppDefs.h>
#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>

#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every test gets its own lock directory, so copies of this binary running
// in parallel never meet in a launch lock.
class BApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        fHadOld = old != nullptr;
        if (fHadOld)
            fOld = old;
        setenv("XDG_RUNTIME_DIR", fRuntime.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (fHadOld)
            setenv("XDG_RUNTIME_DIR", fOld.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    TempDir fRuntime {"vx-kit-runtime-"};
    TempDir fWork {"vx-kit-app-"};
    bool fHadOld = false;
    std::string fOld;
};

constexpr uint32 kTick = 'tick';

class TestApp : public BApplication {
public:
    TestApp() : BApplication("application/x-vnd.qel.vexamund-kit-test") { }

    void ReadyToRun() override { log += "ready "; }
    void MessageReceived(BMessage* message) override
    {
        if (message->what == kTick)
            log += Thread() == gettid() ? "tick " : "tick-elsewhere ";
    }
    void RefsReceived(BMessage* message) override
    {
        entry_ref ref;
        for (int32 i = 0; message->FindRef("refs", i, &ref) == B_OK; i++)
            log += "ref:" + ref.name + " ";
    }
    bool QuitRequested() override
    {
        log += "quit? ";
        return ++quitRequests >= 2;
    }

    std::string log;
    int quitRequests = 0;
};

class Window : public BLooper {
public:
    Window() : BLooper("window") { }
    ~Window() override { Quit(); }
    void LoopEnded() override { ended = true; }
    std::atomic<bool> ended {false};
};

std::string SelfExe()
{
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

} // namespace

TEST_F(BApplicationTest, RunsOnTheCallingThreadAndTakesTheWindowsDown)
{
    TestApp app;
    EXPECT_EQ(be_app, &app);
    Window window;
    ASSERT_GT(window.Run(), 0);
    app.RegisterWindow(&window);
    EXPECT_EQ(app.CountWindows(), 1);

    ASSERT_EQ(app.PostMessage(kTick), B_OK);
    BMessage refs(B_REFS_RECEIVED);
    entry_ref a("/tmp", "a.txt"), b("/tmp", "b.txt");
    refs.AddRef("refs", &a);
    refs.AddRef("refs", &b);
    ASSERT_EQ(app.PostMessage(&refs), B_OK);
    ASSERT_EQ(app.PostMessage(B_QUIT_REQUESTED), B_OK); // refused: the loop goes on
    ASSERT_EQ(app.PostMessage(kTick), B_OK);
    ASSERT_EQ(app.PostMessage(B_QUIT_REQUESTED), B_OK); // agreed
    ASSERT_EQ(app.PostMessage(kTick), B_OK);            // never handled

    EXPECT_EQ(app.Run(), gettid());
    EXPECT_EQ(app.log, "ready tick ref:a.txt ref:b.txt quit? tick quit? ");
    EXPECT_TRUE(window.ended);
    EXPECT_FALSE(window.IsRunning());
    EXPECT_EQ(window.PostMessage(kTick), B_ERROR);
}

TEST_F(BApplicationTest, GetAppInfoNamesThisExecutable)
{
    BApplication app("application/x-vnd.qel.vexamund-kit-test");
    app_info info;
    ASSERT_EQ(app.GetAppInfo(&info), B_OK);
    EXPECT_EQ(info.ref.Path(), SelfExe());
    EXPECT_EQ(info.team, getpid());
    EXPECT_EQ(info.flags, B_SINGLE_LAUNCH);
    EXPECT_STREQ(info.signature, "application/x-vnd.qel.vexamund-kit-test");
    EXPECT_EQ(app.GetAppInfo(nullptr), B_BAD_VALUE);

    // The lock lives in a private directory.
    struct stat st;
    ASSERT_EQ(stat((fRuntime.path() + "/vexamund").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

namespace {

// A copy of the probe at DIR/NAME: each test has its own executable path,
// hence its own launch lock.
std::string CopyProbe(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    std::string target = dir + "/vexamund";
    std::filesystem::copy_file(VX_LAUNCH_PROBE, target);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
}

// Waits until the probe has written READY; false when it died first.
bool WaitReady(Subprocess& probe, const std::string& ready)
{
    return WaitUntil([&] { return access(ready.c_str(), F_OK) == 0 || !probe.running(); }) &&
           access(ready.c_str(), F_OK) == 0;
}

} // namespace

// The launch lock files left in this test's runtime directory.
int CountLaunchLocks(const std::string& runtime)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime + "/vexamund", error))
        if (entry.path().filename().string().rfind("launch-", 0) == 0)
            count++;
    return count;
}

TEST_F(BApplicationTest, SecondLaunchIsReportedToTheProgramWhichDecides)
{
    std::string exe = CopyProbe(fWork.File("one"));
    std::string ready1 = fWork.File("ready1"), ready2 = fWork.File("ready2"), ready3 = fWork.File("ready3");
    std::string release = fWork.File("release");

    Subprocess first({exe, ready1, release}, fWork.File("first.log"));
    ASSERT_TRUE(WaitReady(first, ready1));
    EXPECT_EQ(CountLaunchLocks(fRuntime.path()), 1);

    // The kit neither prints nor ends the second copy: the probe itself says
    // what InitCheck, RunningTeam and Run gave, and exits with its own code.
    std::string log2 = fWork.File("second.log");
    EXPECT_EQ(Subprocess::Run({exe, ready2, release}, log2), 3);
    EXPECT_NE(access(ready2.c_str(), F_OK), 0) << "the second copy ran a cycle";
    EXPECT_EQ(TempDir::Read(log2), "InitCheck " + std::to_string(B_ALREADY_RUNNING) + " RunningTeam " +
                                       std::to_string(first.pid()) + " Run " + std::to_string(-B_ALREADY_RUNNING) +
                                       "\n");

    fWork.Write("release", "");
    EXPECT_EQ(first.Wait(), 0);
    // The lock went with the copy that held it.
    EXPECT_EQ(CountLaunchLocks(fRuntime.path()), 0);

    // Once the first has ended, the lock is free again.
    EXPECT_EQ(Subprocess::Run({exe, ready3, release}), 0);
    EXPECT_EQ(access(ready3.c_str(), F_OK), 0);
    EXPECT_EQ(CountLaunchLocks(fRuntime.path()), 0);
}

TEST_F(BApplicationTest, MultipleLaunchTakesNoLock)
{
    const char* signature = "application/x-vnd.qel.vexamund-kit-test";
    auto single = std::make_unique<BApplication>(signature);
    ASSERT_EQ(single->InitCheck(), B_OK);
    EXPECT_EQ(single->RunningTeam(), -1);

    BApplication multiple(signature, B_MULTIPLE_LAUNCH);
    EXPECT_EQ(multiple.InitCheck(), B_OK);
    app_info info;
    ASSERT_EQ(multiple.GetAppInfo(&info), B_OK);
    EXPECT_EQ(info.flags, B_MULTIPLE_LAUNCH);

    {
        // A lock is one per open file, so a second single-launch object in
        // this process meets the first one's.
        BApplication second(signature);
        EXPECT_EQ(second.InitCheck(), B_ALREADY_RUNNING);
        EXPECT_EQ(second.RunningTeam(), getpid());
        EXPECT_EQ(second.Run(), -B_ALREADY_RUNNING);
    }
    EXPECT_EQ(CountLaunchLocks(fRuntime.path()), 1);
    single.reset();
    EXPECT_EQ(CountLaunchLocks(fRuntime.path()), 0);
}

TEST_F(BApplicationTest, CopiesInDifferentDirectoriesRunSideBySide)
{
    std::string exeA = CopyProbe(fWork.File("a"));
    std::string exeB = CopyProbe(fWork.File("b"));
    std::string release = fWork.File("release");

    Subprocess a({exeA, fWork.File("readyA"), release}, fWork.File("a.log"));
    Subprocess b({exeB, fWork.File("readyB"), release}, fWork.File("b.log"));
    ASSERT_TRUE(WaitReady(a, fWork.File("readyA")));
    ASSERT_TRUE(WaitReady(b, fWork.File("readyB"))); // both hold a cycle at once
    fWork.Write("release", "");
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(TempDir::Read(fWork.File("a.log")), "");
    EXPECT_EQ(TempDir::Read(fWork.File("b.log")), "");
}
