// vexamund-report and the kit's messenger: another program's reports reach
// the real MessageWindow through the application's socket, fields and all;
// another user is refused on both ends; damaged bytes are dropped with one
// log line and the window goes on.

#include <app/Account.h>
#include <app/MessageItem.h>
#include <app/MessageWindow.h>
#include <tests/e2e/ProgramRun.h>

#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>
#include <kit/app/MessageFrame.h>
#include <kit/app/MessageListener.h>
#include <kit/app/RuntimeDirectory.h>
#include <kit/interface/BListView.h>
#include <kit/interface/FontEngine.h>
#include <tests/support/SanitizerBuild.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char* kSignature = "application/x-vnd.qel.vexamund";
constexpr uid_t kOtherUid = 65534;

// Standard error of this process, caught in a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : fPath(path)
    {
        fflush(stderr);
        fSaved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Release(); }
    std::string Release()
    {
        if (fSaved >= 0) {
            fflush(stderr);
            dup2(fSaved, 2);
            close(fSaved);
            fSaved = -1;
        }
        return TempDir::Read(fPath);
    }

private:
    std::string fPath;
    int fSaved = -1;
};

class ReportToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("VEXAMUND_HEADLESS", "1", 1);
        application = new BApplication("application/x-vnd.qel.vexamund-report-tests");
    }
    static void TearDownTestSuite()
    {
        delete application;
        application = nullptr;
    }

    void SetUp() override
    {
        // Others may pass through the runtime base, never into vexamund's own directory.
        chmod(runtime.path().c_str(), 0755);
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        window = new MessageWindow("Vexamund");
        window->Show();
        listener = std::make_unique<MessageListener>(kSignature, window);
        ASSERT_EQ(listener->Start(), B_OK);
    }
    void TearDown() override
    {
        listener.reset();
        window->Quit();
        delete window;
        unsetenv("XDG_RUNTIME_DIR");
    }

    ProgramResult Report(std::vector<std::string> arguments, uid_t uid = 0)
    {
        std::vector<std::string> argv;
        if (uid != 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                    "--clear-groups"};
        argv.push_back(VX_REPORT_BIN);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ProgramRun(argv).Env("XDG_RUNTIME_DIR", runtime.path()).Wait(30);
    }

    // The lines of every item, in list order.
    std::vector<std::vector<std::string>> Items()
    {
        EXPECT_EQ(window->Sync(), B_OK);
        std::vector<std::vector<std::string>> items;
        if (!window->Lock())
            return items;
        BListView* list = window->ListView();
        for (int32 i = 0; i < list->CountItems(); i++) {
            auto* item = static_cast<MessageItem*>(list->ItemAt(i));
            std::vector<std::string> lines;
            for (int32 line = 0; line < item->CountLines(); line++)
                lines.emplace_back(item->LineAt(line));
            items.push_back(lines);
        }
        window->Unlock();
        return items;
    }

    // Sends raw bytes on a fresh connection to the listener; returns what came back.
    std::string SendRaw(const std::string& bytes)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", listener->Path().c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        shutdown(fd, SHUT_WR);
        timeval timeout {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string answer;
        char buffer[64];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, size_t(got));
        close(fd);
        return answer;
    }

    // A blocking connection to the listener, every wait on it bounded; -1
    // when it cannot be made.
    int Connect() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", listener->Path().c_str());
        timeval timeout {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Sends one frame and reads its answer; false when the connection ended
    // (or a wait ran out) first.
    static bool Exchange(int fd, const std::string& frame, int32* answer)
    {
        for (size_t sent = 0; sent < frame.size();) {
            ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        unsigned char bytes[4];
        for (size_t got = 0; got < sizeof bytes;) {
            ssize_t n = recv(fd, bytes + got, sizeof bytes - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        *answer = int32(uint32(bytes[0]) | uint32(bytes[1]) << 8 | uint32(bytes[2]) << 16 | uint32(bytes[3]) << 24);
        return true;
    }

    static std::string Frame(const std::string& body)
    {
        uint32 size = uint32(body.size());
        std::string frame;
        for (int i = 0; i < 4; i++)
            frame += char((size >> (8 * i)) & 0xff);
        return frame + body;
    }

    static BApplication* application;
    TempDir runtime {"vx-report-"};
    TempDir scratch {"vx-report-files-"};
    MessageWindow* window = nullptr;
    std::unique_ptr<MessageListener> listener;
};
BApplication* ReportToolTest::application = nullptr;

TEST_F(ReportToolTest, SocketIsPrivateToTheUser)
{
    struct stat st;
    std::string dir = runtime.File("vexamund");
    ASSERT_EQ(listener->Path().rfind(dir + "/app-", 0), 0u) << listener->Path();
    EXPECT_EQ(listener->Path(), ApplicationSocketPath(kSignature));
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(listener->Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second listener for the signature leaves the first alone.
    MessageListener second(kSignature, window);
    EXPECT_EQ(second.Start(), B_BUSY);
    second.Stop();
    EXPECT_EQ(lstat(listener->Path().c_str(), &st), 0);

    // The socket goes with the listener.
    std::string path = listener->Path();
    listener.reset();
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(ReportToolTest, AWarningWithFileLineAndFieldsArrivesWholeThenClearEmptiesTheWindow)
{
    std::string file = scratch.Write("notes.txt", "one\ntwo\n");
    ProgramResult posted = Report({"--warning", "Disk nearly full", "--file", file, "--line", "12", "--field",
                                   "host=h1", "--field", "user=u1", "--int", "count=3", "--int", "col=7"});
    ASSERT_EQ(posted.status, 0) << posted.err;
    EXPECT_EQ(posted.out, "");
    EXPECT_EQ(posted.err, "");

    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (std::vector<std::string> {"Disk nearly full", "File 'notes.txt', Line 12", "host: h1",
                                                   "user: u1", "count: 3"}));
    ASSERT_TRUE(window->Lock());
    EXPECT_EQ(static_cast<MessageItem*>(window->ListView()->ItemAt(0))->Icon(), MessageItem::WarningIcon);
    EXPECT_EQ(window->ListView()->CurrentSelection(), 0);
    window->Unlock();

    // A missing file, given relative to the current directory.
    ProgramResult missing = Report({"--error", "gone", "--file", "no/such/../file.txt"});
    ASSERT_EQ(missing.status, 0) << missing.err;
    items = Items();
    ASSERT_EQ(items.size(), 2u);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(items[1], (std::vector<std::string> {"gone", "Missing File '" + std::string(cwd) + "/no/file.txt'"}));

    MailError = true;
    ProgramResult cleared = Report({"--clear"});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_TRUE(Items().empty());
    EXPECT_FALSE(MailError.load());

    ProgramResult info = Report({"--info", "back"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(Items(), (std::vector<std::vector<std::string>> {{"back"}}));
}

TEST_F(ReportToolTest, WithoutARunningApplicationTheToolSaysSo)
{
    listener.reset();
    ProgramResult result = Report({"--info", "anyone?"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vexamund is not running\n");

    // A socket left behind by a killed copy: nobody answers there.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = ApplicationSocketPath(kSignature);
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    result = Report({"--info", "anyone?"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vexamund is not running\n");

    // The next copy takes the stale socket over.
    listener = std::make_unique<MessageListener>(kSignature, window);
    ASSERT_EQ(listener->Start(), B_OK);
    EXPECT_EQ(Report({"--info", "here"}).status, 0);
    EXPECT_EQ(Items(), (std::vector<std::vector<std::string>> {{"here"}}));
}

TEST_F(ReportToolTest, BadCommandLinesAreRefusedBeforeAnythingIsSent)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "one of --info, --warning, --error or --clear is needed"},
        {{"--info", "x", "--line", "3"}, ""}, // --line needs --file (CLI11's own words)
        {{"--info", "x", "--int", "n=abc"}, "--int takes NAME=N with a signed 32-bit N, not 'n=abc'"},
        {{"--info", "x", "--int", "n=2147483648"}, "--int takes NAME=N with a signed 32-bit N, not 'n=2147483648'"},
        {{"--info", "x", "--field", "novalue"}, "--field takes NAME=VALUE, not 'novalue'"},
        {{"--info", "x", "--field", "=v"}, "--field takes NAME=VALUE, not '=v'"},
        {{"--info", "x", "--field", "a=1", "--int", "a=2"},
         "cannot add the field 'a' (a name is used once, for one type)"},
        {{"--info", "x", "--warning", "y"}, ""},
        {{"--clear", "--field", "a=1"}, "--clear takes no text, file, line or fields"},
    };
    for (const Case& c : cases) {
        ProgramResult result = Report(c.arguments);
        EXPECT_EQ(result.status, 64) << testing::PrintToString(c.arguments) << result.err;
        if (!c.error.empty()) {
            EXPECT_EQ(result.err, "vexamund-report: " + c.error + "\n") << testing::PrintToString(c.arguments);
        }
    }
    EXPECT_TRUE(Items().empty());

    // The help shows the form the fields are given in, not the one they are shown in.
    ProgramResult help = Report({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("--field NAME=VALUE ..."), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--int NAME=N ..."), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("TEXT ..."), std::string::npos) << help.out;

    ProgramResult version = Report({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("vexamund-report ") + VEXAMUND_VERSION + "\n");
    EXPECT_TRUE(Items().empty());
}

TEST_F(ReportToolTest, AnotherUserIsRefusedOnBothEnds)
{
    // The tool of another user finds our directory and does not trust it.
    ProgramResult result = Report({"--info", "from someone else"}, kOtherUid);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vexamund-report: not trusting " + runtime.File("vexamund") +
                              " belongs to uid 0\nvexamund is not running\n");

    // With the way opened, the listener still refuses the other user's
    // connection: a whole, valid frame gets no answer and no item.
    ASSERT_EQ(chmod(runtime.File("vexamund").c_str(), 0711), 0);
    ASSERT_EQ(chmod(listener->Path().c_str(), 0666), 0);
    BMessage report('wrnM');
    report.AddString("message", "from someone else");
    std::string hex;
    for (unsigned char c : Frame(report.Flatten())) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    const char* client = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
    s.shutdown(socket.SHUT_WR)
except (BrokenPipeError, ConnectionResetError):
    pass    # refused before the whole frame was written
answer = b''
while True:
    try:
        chunk = s.recv(64)
    except ConnectionResetError:
        break
    if not chunk:
        break
    answer += chunk
print('answer:' + answer.hex())
)";
    StderrCapture log(scratch.File("stderr"));
    ProgramResult raw = ProgramRun({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/usr/bin/python3", "-c", client, listener->Path(), hex})
                            .Wait(30);
    EXPECT_TRUE(Items().empty());
    std::string logged = log.Release();
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "answer:\n");
    EXPECT_TRUE(std::regex_match(logged, std::regex(std::string(program_invocation_short_name) +
                                                    ": refused a connection on [^ ]+ from uid 65534 \\(pid [0-9]+\\): "
                                                    "not this user\n")))
        << logged;
    EXPECT_NE(logged.find(" on " + listener->Path() + " "), std::string::npos) << logged;
}

TEST_F(ReportToolTest, DamagedFramesAreDroppedWithOneLogLineAndTheWindowGoesOn)
{
    BMessage good('infM');
    good.AddString("message", "fine");
    std::string flat = good.Flatten();
    std::string badMagic = flat;
    badMagic[0] = 'X';
    std::string badLength = flat;
    badLength[16 + 4] = char(0x7f); // the first field's name length
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"bad magic", Frame(badMagic)},         {"field length past the end", Frame(badLength)},
        {"a byte too many", Frame(flat + "x")}, {"frame cut short", Frame(flat).substr(0, 10)},
        {"zero length", std::string(4, '\0')},  {"over the cap", std::string("\x01\x00\x10\x00", 4) + flat},
    };
    for (const Case& c : cases) {
        StderrCapture log(scratch.File("stderr"));
        std::string answer = SendRaw(c.bytes);
        std::string logged = log.Release();
        EXPECT_EQ(answer, std::string("\x4a\x00\x00\x00", 4)) << c.name; // B_BAD_DATA (EBADMSG)
        EXPECT_EQ(logged, std::string(program_invocation_short_name) + ": dropped a damaged message from pid " +
                              std::to_string(getpid()) + " on " + listener->Path() + "\n")
            << c.name;
    }
    EXPECT_TRUE(Items().empty());

    // Good frames after the bad ones, two on one connection.
    EXPECT_EQ(SendRaw(Frame(flat) + Frame(flat)), std::string(8, '\0'));
    ProgramResult posted = Report({"--info", "still here"});
    EXPECT_EQ(posted.status, 0) << posted.err;
    EXPECT_EQ(Items(), (std::vector<std::vector<std::string>> {{"fine"}, {"fine"}, {"still here"}}));
}

// A connection that sends a frame now and then, each well within the
// frame limit, or many that send nothing: neither keeps another program's
// report out, and the trickling one is closed once it has been held for
// the longest a connection may be.
TEST_F(ReportToolTest, NeitherATricklingConnectionNorManyIdleOnesKeepAReportOut)
{
    BMessage tick('infM');
    tick.AddString("message", "tick");
    const std::string tickFrame = Frame(tick.Flatten());
    StderrCapture log(scratch.File("stderr"));

    // One frame every 900 ms, each answered, until the listener closes it.
    std::atomic<int> ticks {0};
    std::atomic<bool> cut {false};
    int trickling = Connect();
    ASSERT_GE(trickling, 0);
    std::thread trickler([&] {
        int32 answer = 0;
        while (ticks < 100 && Exchange(trickling, tickFrame, &answer) && answer == B_OK) {
            ticks++;
            pollfd closed {trickling, POLLIN, 0};
            if (poll(&closed, 1, 900) == 1)
                break; // the end of the connection (nothing else comes on it)
        }
        cut = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 1 || cut; }));
    ProgramResult through = Report({"--info", "past the trickle"});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_FALSE(cut.load()) << "the trickling connection ended before the report";
    EXPECT_TRUE(WaitUntil([&] { return cut.load(); }, std::chrono::seconds(30))) << "never closed";
    shutdown(trickling, SHUT_RDWR); // ends the trickler in any case
    trickler.join();
    close(trickling);
    // Held for kConnectionLifeMs at most: about 11 frames at 900 ms apart.
    EXPECT_LE(ticks.load(), MessageListener::kConnectionLifeMs / 900 + 2);
    EXPECT_GE(ticks.load(), 2);

    // Forty idle connections, then a report: the idlest make room for it.
    std::vector<int> idle;
    for (int i = 0; i < 40; i++)
        idle.push_back(Connect());
    ProgramResult pastIdle = Report({"--warning", "past the idle ones"});
    EXPECT_EQ(pastIdle.status, 0) << pastIdle.err;
    for (int fd : idle)
        close(fd);

    std::vector<std::string> firsts;
    for (const auto& lines : Items())
        if (lines[0] != "tick")
            firsts.push_back(lines[0]);
    EXPECT_EQ(firsts, (std::vector<std::string> {"past the trickle", "past the idle ones"}));
    std::string logged = log.Release();
    const std::string program = program_invocation_short_name;
    EXPECT_NE(logged.find(program + ": dropped a connection from pid " + std::to_string(getpid()) + " on " +
                          listener->Path() + ": open for 10000 ms, the most one is held\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(program + ": closed an idle connection from pid " + std::to_string(getpid()) + " on " +
                          listener->Path() + " to make room (all 8 are taken)\n"),
              std::string::npos)
        << logged;
}

// The peak resident size of this process so far (VmHWM), in bytes.
size_t PeakResidentBytes()
{
    std::string status = TempDir::Read("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// 2,000 reports of a mebibyte each on four connections: a report from
// another program gets through while they still come, the window's queue
// never holds more than the listener's bound, every line the window keeps
// is bounded, and so is the glyph cache and the memory the flood takes.
TEST_F(ReportToolTest, AFloodOfLargeReportsStaysBoundedAndLetsAReportThrough)
{
    BMessage large('infM');
    large.AddString("message", std::string(kMaxMessageFrame - 512, 'W').c_str());
    const std::string frame = Frame(large.Flatten());
    ASSERT_LE(frame.size(), kMaxMessageFrame + 4);
    const size_t peakBefore = PeakResidentBytes();

    constexpr int kFlooders = 4;
    constexpr int kEach = 500;
    std::atomic<int> answered {0};
    std::atomic<bool> stop {false};
    std::vector<std::thread> flooders;
    for (int i = 0; i < kFlooders; i++)
        flooders.emplace_back([&] {
            int sent = 0;
            // A connection the listener closes (held too long) is opened again.
            for (int fd = Connect(); fd >= 0 && sent < kEach && !stop; fd = Connect()) {
                int32 answer = 0;
                while (sent < kEach && !stop && Exchange(fd, frame, &answer)) {
                    sent++;
                    answered++;
                }
                close(fd);
            }
        });
    std::atomic<int32> mostQueued {0};
    std::thread sampler([&] {
        while (!stop) {
            mostQueued = std::max(mostQueued.load(), window->CountQueuedMessages());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    EXPECT_TRUE(WaitUntil([&] { return answered >= 40; }, std::chrono::seconds(120)));
    ProgramResult real = Report({"--warning", "a real report"});
    const int answeredByThen = answered;
    stop = true;
    for (std::thread& flooder : flooders)
        flooder.join();
    sampler.join();
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_LT(answeredByThen, kFlooders * kEach) << "the report came only after the flood";
    EXPECT_LE(mostQueued.load(), MessageListener::kMaxQueuedMessages + 1);

    auto items = Items();
    ASSERT_EQ(items.size(), size_t(answered.load()) + 1);
    int real_reports = 0;
    for (const auto& lines : items) {
        real_reports += lines[0] == "a real report";
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), MessageItem::kMaxLineBytes);
    }
    EXPECT_EQ(real_reports, 1);
    EXPECT_LE(FontEngine::Get().CachedBytes(), FontEngine::kRunCacheBytes);
    if (!InSanitizerBuild()) {
        // Shadow memory and quarantine would count there: the bound is for the real build.
        EXPECT_LT(PeakResidentBytes() - peakBefore, size_t(256) * 1024 * 1024);
    }
}

} // namespace
