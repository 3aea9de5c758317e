// The real vexamund in a real window on a private X server, against Dovecot
// and an SMTP server: the window titled "Vexamund" shows the reports with
// their icons while the cycle runs, and the application quits after
// "Finished.". The window is captured from the X server itself.

#include <tests/e2e/Installation.h>
#include <tests/support/MailService.h>

#include <kit/graphics/ColorMap.h>
#include <kit/interface/BBitmap.h>
#include <kit/interface/PngWriter.h>
#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/LoopbackListener.h>
#include <tests/support/MissingTool.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>
#include <tests/support/XvfbServer.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A TCP relay that holds each connection until Release(), then passes the
// bytes on to the real server: the mail service's send waits there, with
// the window showing everything reported so far.
class StallingRelay {
public:
    explicit StallingRelay(uint16_t target) : fTarget(target)
    {
        fThread = std::thread([this] { Serve(); });
    }
    ~StallingRelay()
    {
        Release();
        fListener.Shutdown();
        fThread.join();
    }
    uint16_t Port() const { return fListener.Port(); }
    bool WaitForConnection()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, std::chrono::seconds(60), [this] { return fConnected; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fReleased = true;
        fChanged.notify_all();
    }

private:
    void Serve()
    {
        int client = accept(fListener.Socket(), nullptr, nullptr);
        if (client < 0)
            return;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fConnected = true;
            fChanged.notify_all();
            fChanged.wait(lock, [this] { return fReleased; });
        }
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(fTarget);
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            bool open = true;
            while (open && poll(fds, 2, 60000) > 0) {
                for (int i = 0; i < 2 && open; i++) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                    open = n > 0 && write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) == n;
                }
            }
        }
        close(server);
        close(client);
    }

    uint16_t fTarget;
    LoopbackListener fListener;
    std::thread fThread;
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fConnected = false;
    bool fReleased = false;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The window's place on the screen, by its title; width 0 when there is no
// such window.
Geometry FindWindow(const std::string& display, const std::string& title)
{
    ProgramResult info = ProgramRun({"/usr/bin/xwininfo", "-display", display, "-name", title}).Wait(30);
    Geometry g;
    if (info.status != 0)
        return g;
    std::smatch m;
    auto field = [&](const char* name) {
        std::regex pattern(std::string(name) + R"(:\s+(-?\d+))");
        return std::regex_search(info.out, m, pattern) ? std::stoi(m[1]) : 0;
    };
    g.x = field("Absolute upper-left X");
    g.y = field("Absolute upper-left Y");
    g.width = field("Width");
    g.height = field("Height");
    return g;
}

uint32_t Big32(const std::string& data, size_t offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The screen's pixels in the rectangle, read with xwd (a 24-bit TrueColor
// ZPixmap dump) into a B_RGB32 bitmap.
std::unique_ptr<BBitmap> Capture(const std::string& display, const Geometry& g)
{
    ProgramResult dump = ProgramRun({"/usr/bin/xwd", "-root", "-silent", "-display", display}).Wait(30);
    if (dump.status != 0 || dump.out.size() < 100) {
        ADD_FAILURE() << "xwd: " << dump.status << " " << dump.err;
        return nullptr;
    }
    const std::string& d = dump.out;
    uint32_t headerSize = Big32(d, 0), format = Big32(d, 8), width = Big32(d, 16), height = Big32(d, 20);
    uint32_t byteOrder = Big32(d, 28), bitsPerPixel = Big32(d, 44), bytesPerLine = Big32(d, 48);
    uint32_t colours = Big32(d, 76);
    size_t pixels = headerSize + colours * 12;
    // Pixels are 3 or 4 bytes, blue first (least significant byte first).
    uint32_t bytesPerPixel = bitsPerPixel / 8;
    if (format != 2 || (bytesPerPixel != 3 && bytesPerPixel != 4) || byteOrder != 0 ||
        bytesPerLine < width * bytesPerPixel || d.size() < pixels + size_t(bytesPerLine) * height) {
        ADD_FAILURE() << "xwd dump: format " << format << ", " << bitsPerPixel << " bits, byte order " << byteOrder
                      << ", " << d.size() << " bytes";
        return nullptr;
    }
    if (g.x < 0 || g.y < 0 || uint32_t(g.x + g.width) > width || uint32_t(g.y + g.height) > height)
        return nullptr;
    auto bitmap = std::make_unique<BBitmap>(BRect(0, 0, g.width - 1, g.height - 1), B_RGB32);
    auto* out = static_cast<uint8*>(bitmap->Bits());
    for (int y = 0; y < g.height; y++)
        for (int x = 0; x < g.width; x++) {
            const char* p = d.data() + pixels + size_t(g.y + y) * bytesPerLine + size_t(g.x + x) * bytesPerPixel;
            uint8* q = out + y * bitmap->BytesPerRow() + x * 4;
            q[0] = uint8(p[0]); // blue
            q[1] = uint8(p[1]); // green
            q[2] = uint8(p[2]); // red
            q[3] = 255;
        }
    return bitmap;
}

// Whether the 16x16 colour-mapped icon is painted at (left, top).
bool ShowsIcon(const BBitmap& shot, const uint8* icon, int left, int top)
{
    const auto* bits = static_cast<const uint8*>(shot.Bits());
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            uint8 index = icon[y * 16 + x];
            if (index == B_TRANSPARENT_MAGIC_CMAP8)
                continue;
            rgb_color want = system_colors()[index];
            const uint8* p = bits + (top + y) * shot.BytesPerRow() + (left + x) * 4;
            if (p[2] != want.red || p[1] != want.green || p[0] != want.blue)
                return false;
        }
    return true;
}

// The peers of one run in a window: a private X server, Dovecot, an SMTP
// server behind a StallingRelay (the send waits there, with the window on
// screen, until the relay lets go), the mail service, and an installation
// of the utility whose "Default" account is alice, with one message queued
// for sending. Whatever a check finds, the relay lets go and the run ends
// before the peers go away.
class WindowRunTest : public ::testing::Test {
protected:
    ~WindowRunTest() override { FinishRun(); }

    void SetUp() override { VX_REQUIRE_INSTALLED(XvfbServer::Installed(), "Xvfb"); }

    // Starts every peer, with these Dovecot users (alice first); call with
    // ASSERT_NO_FATAL_FAILURE.
    void StartPeers(std::vector<DovecotServer::User> users = {{"alice", "alice-secret"}})
    {
        xvfb = std::make_unique<XvfbServer>(dir.File("xvfb.log"));
        ASSERT_FALSE(xvfb->Display().empty()) << TempDir::Read(dir.File("xvfb.log"));

        DovecotServer::Options options;
        options.users = std::move(users);
        dovecot = std::make_unique<DovecotServer>(options);
        ASSERT_TRUE(dovecot->ok()) << dovecot->error();

        smtp =
            std::make_unique<SmtpServer>(smtpDir.path(), SmtpServer::Starttls(dovecot->ca(), "alice", "alice-secret"));
        relay = std::make_unique<StallingRelay>(smtp->port());

        MailService::Options serviceOptions;
        serviceOptions.caFile = dovecot->ca_file();
        serviceOptions.smtp = "smtp://127.0.0.1:" + std::to_string(relay->Port());
        serviceOptions.connectTimeout = 120; // the send waits at the relay meanwhile
        service = std::make_unique<MailService>(dir.File("service"), serviceOptions);
        ASSERT_TRUE(service->Start());

        install = std::make_unique<Installation>(dir.path(), VX_VEXAMUND_BIN);
        ASSERT_TRUE(install->AddAccount("Default", "alice", Host(), "alice-secret"));
        ProgramResult queued = ProgramRun({VX_ENQUEUE_BIN, "--outbox", service->Outbox(), "friend@example.test"})
                                   .Input("From: alice@example.test\nTo: friend@example.test\nSubject: hi\n\nhi\n")
                                   .Wait(30);
        ASSERT_EQ(queued.status, 0) << queued.err;
    }

    // Dovecot's POP3 over TLS, as an account's host.
    std::string Host() const { return "127.0.0.1:" + std::to_string(dovecot->pop3s_port()); }

    // Runs the utility on a thread of its own, its window on the X server;
    // `adjust` adds to its command.
    void StartRun(std::function<void(ProgramRun&)> adjust = {})
    {
        fRun = std::thread([this, adjust = std::move(adjust)] {
            ProgramRun program({install->Executable()});
            program.Env("VEXAMUND_MAIL_SOCKET", service->Socket())
                .Env("DISPLAY", xvfb->Display())
                .Env("DBUS_SESSION_BUS_ADDRESS", XvfbServer::kNoSessionBus)
                .Unset("VEXAMUND_HEADLESS")
                .Unset("WAYLAND_DISPLAY");
            if (adjust)
                adjust(program);
            fResult = program.Wait(120);
        });
    }

    // Lets the send go on and waits for the run to end.
    const ProgramResult& FinishRun()
    {
        if (relay)
            relay->Release();
        if (fRun.joinable())
            fRun.join();
        return fResult;
    }

    // The 16x16 icons of the reports, from the utility's resources; call
    // with ASSERT_NO_FATAL_FAILURE.
    void LoadIcons()
    {
        BFile executable(VX_VEXAMUND_BIN, B_READ_ONLY);
        ASSERT_EQ(fResources.SetTo(&executable, false), B_OK);
        size_t size = 0;
        info = static_cast<const uint8*>(fResources.FindResource('MICN', "BEOS:M:info", &size));
        warning = static_cast<const uint8*>(fResources.FindResource('MICN', "BEOS:M:warning", &size));
        ASSERT_NE(info, nullptr);
        ASSERT_NE(warning, nullptr);
    }

    // One whole run with three accounts; see its definition.
    void RunInAWindow(bool closedOutput);

    TempDir dir {"vx-window-"};
    TempDir smtpDir {"vx-window-smtp-"};
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<SmtpServer> smtp;
    std::unique_ptr<StallingRelay> relay;
    std::unique_ptr<MailService> service;
    std::unique_ptr<Installation> install;
    const uint8* info = nullptr;    // LoadIcons()
    const uint8* warning = nullptr; // LoadIcons()

private:
    BResources fResources;
    std::thread fRun;
    ProgramResult fResult;
};

// One whole run in a window, with three accounts (one of them refused);
// with closedOutput the program's standard output is a pipe nobody reads
// (as with `vexamund | head -1`), and the window must still get every
// report.
void WindowRunTest::RunInAWindow(bool closedOutput)
{
    ASSERT_NO_FATAL_FAILURE(StartPeers({{"alice", "alice-secret"}, {"bob", "bob-secret"}, {"carol", "carol-secret"}}));
    dovecot->AddMessage("alice", "Subject: one\r\n\r\nfirst\r\n");
    dovecot->AddMessage("bob", "Subject: two\r\n\r\nsecond\r\n");
    ASSERT_TRUE(install->AddAccount("work", "bob", Host(), "bob-secret"));
    ASSERT_TRUE(install->AddAccount("typo", "carol", Host(), "not-carols"));
    StartRun([closedOutput](ProgramRun& program) {
        if (closedOutput)
            program.ClosedOutput();
    });

    // While the send waits at the relay, every report so far is on screen.
    ASSERT_TRUE(relay->WaitForConnection());
    // The window opens where and as large as it was made: frame (50, 50,
    // 350, 200) with inclusive edges is 301 × 151 pixels at (50, 50).
    Geometry window = FindWindow(xvfb->Display(), "Vexamund");
    EXPECT_EQ(window.x, 50);
    EXPECT_EQ(window.y, 50);
    EXPECT_EQ(window.width, 301);
    EXPECT_EQ(window.height, 151);
    ASSERT_NO_FATAL_FAILURE(LoadIcons());

    // Reports arrive while we look: capture until the picture settles with
    // six items (three polls, one warning, the send), the sixth showing.
    std::unique_ptr<BBitmap> shot;
    int infoIcons = 0, warningIcons = 0;
    ASSERT_GT(window.width, 0) << "no window";
    WaitUntil(
        [&] {
            shot = Capture(xvfb->Display(), window);
            if (!shot)
                return true;
            infoIcons = warningIcons = 0;
            for (int y = 0; y + 19 < window.height; y++) {
                infoIcons += ShowsIcon(*shot, info, 3, y);
                warningIcons += ShowsIcon(*shot, warning, 3, y);
            }
            return infoIcons == 4 && warningIcons == 1;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    ASSERT_NE(shot, nullptr) << window.x << "," << window.y << " " << window.width << "x" << window.height;
    std::filesystem::create_directories("artifacts");
    if (shot)
        WritePng(shot.get(), "artifacts/window.png");
    EXPECT_EQ(infoIcons, 4)
        << "see artifacts/window.png; "
        << ProgramRun({"/usr/bin/xwininfo", "-display", xvfb->Display(), "-root", "-tree"}).Wait(30).out;
    EXPECT_EQ(warningIcons, 1) << "see artifacts/window.png";

    const ProgramResult& result = FinishRun();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    if (!closedOutput) {
        EXPECT_TRUE(result.out.ends_with("Finished..\n")) << result.out;
    }
    EXPECT_EQ(smtp->Messages().size(), 1u) << result.out << TempDir::Read(service->Log());
    EXPECT_EQ(FindWindow(xvfb->Display(), "Vexamund").width, 0) << "the window outlived the application";
}

TEST_F(WindowRunTest, ReportsAppearInTheWindowAndTheApplicationQuitsAfterFinished)
{
    ASSERT_NO_FATAL_FAILURE(RunInAWindow(false));
}

TEST_F(WindowRunTest, WithNobodyReadingTheOutputTheWindowStillGetsEveryReport)
{
    ASSERT_NO_FATAL_FAILURE(RunInAWindow(true));
}

// The X server goes away in the middle of a cycle (the user logs out, the
// display manager restarts): only the window ends. The cycle goes on
// without it, the reports still reach standard output, and the program
// ends with its closing report and status 0.
TEST_F(WindowRunTest, LosingTheDisplayMidCycleEndsOnlyTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartPeers());
    const std::string wentAway = "the display " + xvfb->Display() + " went away";
    auto noticed = std::make_shared<std::atomic<bool>>(false); // outlives the test body: the run may go on
    StartRun([wentAway, noticed](ProgramRun& program) {
        program.OnErr([wentAway, noticed](const std::string& err) {
            if (err.find(wentAway) != std::string::npos)
                *noticed = true;
        });
    });

    // The send waits at the relay with the window on screen; then the
    // display goes, and only after that may the send go on.
    ASSERT_TRUE(relay->WaitForConnection());
    ASSERT_TRUE(WaitUntil([&] { return FindWindow(xvfb->Display(), "Vexamund").width > 0; }, std::chrono::seconds(30),
                          std::chrono::milliseconds(50)))
        << "no window to lose";
    xvfb->Kill();
    // The window thread finds the connection gone at its next event wait,
    // while the cycle is still held.
    EXPECT_TRUE(WaitUntil([&] { return noticed->load(); })) << "the program never said the display went away";
    const ProgramResult& result = FinishRun();

    std::printf("run whose X server was killed mid-cycle: status %d\nstdout:\n%sstderr:\n%s", result.status,
                result.out.c_str(), result.err.c_str());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Sending queued mail with alice@127.0.0.1"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("Finished..\n")) << result.out;
    EXPECT_NE(result.err.find("the display " + xvfb->Display() + " went away; drawing off-screen\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(smtp->Messages().size(), 1u) << result.out << TempDir::Read(service->Log());
}

// Rows of the rectangle (x from left to right - 1) that hold dark (text)
// pixels, grouped into runs: one run per painted line of text.
int CountTextRuns(const BBitmap& shot, int left, int right, int top, int bottom)
{
    const auto* bits = static_cast<const uint8*>(shot.Bits());
    int runs = 0;
    bool inRun = false;
    for (int y = top; y < bottom; y++) {
        bool dark = false;
        for (int x = left; x < right && !dark; x++) {
            const uint8* p = bits + y * shot.BytesPerRow() + x * 4;
            dark = p[0] < 96 && p[1] < 96 && p[2] < 96;
        }
        if (dark && !inRun)
            runs++;
        inRun = dark;
    }
    return runs;
}

TEST_F(WindowRunTest, AnotherProgramReportsIntoTheWindowAndClearsItDuringACycle)
{
    ASSERT_NO_FATAL_FAILURE(StartPeers());
    std::string runtime = dir.File("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    std::string notes = dir.Write("notes.txt", "one\ntwo\n");
    StartRun([runtime](ProgramRun& program) { program.Env("XDG_RUNTIME_DIR", runtime); });
    auto report = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VX_REPORT_BIN);
        return ProgramRun(arguments).Env("XDG_RUNTIME_DIR", runtime).Wait(30);
    };

    // The cycle waits in its send: "Polling ..." and "Sending ..." are shown.
    ASSERT_TRUE(relay->WaitForConnection());
    Geometry window = FindWindow(xvfb->Display(), "Vexamund");
    ASSERT_GT(window.width, 100);
    ProgramResult posted = report({"--warning", "Build broke", "--file", notes, "--line", "7", "--field", "by=ci"});
    ASSERT_EQ(posted.status, 0) << posted.err;
    ASSERT_NO_FATAL_FAILURE(LoadIcons());

    // The text column, inside the scroll bars.
    const int textLeft = 27, textRight = window.width - 15, listBottom = window.height - 15;
    auto look = [&](int* infoIcons, int* warningTop, int* lines) {
        std::unique_ptr<BBitmap> shot = Capture(xvfb->Display(), window);
        if (!shot)
            return shot;
        *infoIcons = 0;
        *warningTop = -1;
        for (int y = 0; y + 19 < window.height; y++) {
            *infoIcons += ShowsIcon(*shot, info, 3, y);
            if (*warningTop < 0 && ShowsIcon(*shot, warning, 3, y))
                *warningTop = y;
        }
        int from = *warningTop >= 0 ? *warningTop - 3 : 0;
        *lines = CountTextRuns(*shot, textLeft, textRight, from, listBottom);
        return shot;
    };

    // The warning shows below the two reports, with its three lines: the
    // text, File 'notes.txt', Line 7, and by: ci.
    int infoIcons = 0, warningTop = -1, lines = 0;
    std::unique_ptr<BBitmap> shot;
    WaitUntil(
        [&] {
            shot = look(&infoIcons, &warningTop, &lines);
            return !shot || (infoIcons == 2 && warningTop >= 0 && lines == 3);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    ASSERT_NE(shot, nullptr);
    std::filesystem::create_directories("artifacts");
    WritePng(shot.get(), "artifacts/window-report.png");
    EXPECT_EQ(infoIcons, 2) << "see artifacts/window-report.png";
    EXPECT_GT(warningTop, 19) << "see artifacts/window-report.png";
    EXPECT_EQ(lines, 3) << "see artifacts/window-report.png";

    ProgramResult cleared = report({"--clear"});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    WaitUntil(
        [&] {
            shot = look(&infoIcons, &warningTop, &lines);
            return !shot || (infoIcons == 0 && warningTop < 0 && lines == 0);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    ASSERT_NE(shot, nullptr);
    WritePng(shot.get(), "artifacts/window-cleared.png");
    EXPECT_EQ(infoIcons, 0) << "see artifacts/window-cleared.png";
    EXPECT_EQ(warningTop, -1) << "see artifacts/window-cleared.png";
    EXPECT_EQ(lines, 0) << "see artifacts/window-cleared.png";

    // The cycle goes on: the mail is sent, "Finished." ends it, and the
    // socket goes with the application.
    const ProgramResult& result = FinishRun();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("Finished..\n")) << result.out;
    EXPECT_EQ(smtp->Messages().size(), 1u) << TempDir::Read(service->Log());
    ProgramResult after = report({"--info", "late"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, "vexamund is not running\n");
    for (const auto& entry : std::filesystem::directory_iterator(runtime + "/vexamund"))
        EXPECT_NE(entry.path().extension(), ".sock") << "left behind: " << entry.path();
}

} // namespace

// VEXAMUND_HEADLESS=1 keeps the window shut even with a display at hand:
// the reports go to standard output only.
TEST_F(WindowRunTest, HeadlessRunOpensNoWindowOnTheDisplay)
{
    ASSERT_NO_FATAL_FAILURE(StartPeers());
    StartRun([](ProgramRun& program) { program.Env("VEXAMUND_HEADLESS", "1"); });

    // The send waits at the relay: a window would be on screen by now (the
    // window run above finds it at this point).
    ASSERT_TRUE(relay->WaitForConnection());
    ASSERT_EQ(ProgramRun({"/usr/bin/xwininfo", "-display", xvfb->Display(), "-root"}).Wait(30).status, 0)
        << "the X server cannot be asked for its windows";
    for (int attempt = 0; attempt < 40; attempt++) {
        ASSERT_EQ(FindWindow(xvfb->Display(), "Vexamund").width, 0) << "a window opened";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const ProgramResult& result = FinishRun();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Accounts Path is: " + install->AccountsPath() + "\nPolling alice@" + Host() +
                              "....\nSending queued mail with alice@" + Host() + ".\nFinished..\n");
    EXPECT_EQ(smtp->Messages().size(), 1u);
}
