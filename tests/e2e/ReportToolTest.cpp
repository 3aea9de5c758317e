// vexamund-report and the kit's messenger: another program's reports reach
// the real MessageWindow through the application's socket, fields and all;
// another user is refused on both ends; damaged bytes are dropped with one
// log line and the window goes on.

#include "Account.h"
#include "MessageItem.h"
#include "MessageWindow.h"
#include "ProgramRun.h"

#include <BApplication.h>
#include <BListView.h>
#include <BMessage.h>
#include <MessageListener.h>
#include <RuntimeDirectory.h>
#include <TempDir.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

} // namespace
