// The service's socket: private directory and socket modes, and a peer of
// another uid gets no answer even when it can reach the socket.
#include <kit/mail/MailKit.h>
#include <kit/mailwire/MailWire.h>
#include <tests/support/MaildRun.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUid = 65534; // nobody

// Starts the daemon with `args` and waits for `socket` to answer.
std::unique_ptr<MaildRun> StartMaild(const TempDir& dir, const std::vector<std::string>& args,
                                     const std::string& socket)
{
    dir.Write("maild.toml", "state_dir = \"" + dir.File("state") + "\"\nmaildir = \"" + dir.File("Maildir") + "\"\n");
    std::vector<std::string> all = {"--config", dir.File("maild.toml")};
    all.insert(all.end(), args.begin(), args.end());
    auto process = std::make_unique<MaildRun>(MaildRun::Launch {all, dir.File("maild.log"), {}});
    EXPECT_TRUE(process->WaitUntilServing(socket))
        << "vexamund-maild did not come up: " << TempDir::Read(dir.File("maild.log"));
    MaildRun::UseForMailCalls(socket);
    return process;
}

// In a child running as kOtherUid: connects to `socket` and asks COUNT.
// Returns 0 refused at connect, 1 connected but no reply, 2 a reply came.
int AskAsOtherUid(const std::string& socket)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)
            ::_exit(9);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            ::_exit(0);
        mailwire::Request count;
        count.op = mailwire::kCount;
        std::vector<uint8_t> frame = mailwire::EncodeRequest(count);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            ::_exit(1);
        timeval tv {10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t reply[64];
        ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 2 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SocketAccess, DefaultSocketDirectoryAndSocketArePrivate)
{
    TempDir dir("vx-sec-sock-");
    // Everything above the service's own directory is open to others, so
    // that directory is all that keeps them out.
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir(dir.File("runtime").c_str(), 0755);
    ::chmod(dir.File("runtime").c_str(), 0755);
    ::setenv("XDG_RUNTIME_DIR", dir.File("runtime").c_str(), 1);
    ::unsetenv("VEXAMUND_MAIL_SOCKET");
    const std::string socket = dir.File("runtime/vexamund/mail.sock");
    auto maild = StartMaild(dir, {}, socket);
    struct stat d {
    }, s {};
    ASSERT_EQ(::stat(dir.File("runtime/vexamund").c_str(), &d), 0);
    ASSERT_EQ(::stat(socket.c_str(), &s), 0);
    EXPECT_EQ(d.st_mode & 0077, 0u) << std::oct << d.st_mode;
    EXPECT_EQ(d.st_uid, ::geteuid());
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    EXPECT_EQ(s.st_mode & 0077, 0u) << std::oct << s.st_mode;
    if (::geteuid() != 0) {
        std::printf("not root: the other-uid connection is not tried\n");
        return;
    }
    EXPECT_EQ(AskAsOtherUid(socket), 0) << "another uid could connect to the default socket";
}

TEST(SocketAccess, PeerOfAnotherUidGetsNoAnswerEvenWhenItCanConnect)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "skipped: needs root to act as another uid";
    TempDir dir("vx-sec-peer-");
    ::chmod(dir.path().c_str(), 0755); // reachable by others
    const std::string socket = dir.File("mail.sock");
    auto maild = StartMaild(dir, {"--socket", socket}, socket);
    struct stat s { };
    ASSERT_EQ(::stat(socket.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0077, 0u) << "socket mode " << std::oct << s.st_mode;
    EXPECT_EQ(AskAsOtherUid(socket), 0) << "a 0600 socket let another uid connect";
    // Open the file to everyone: the peer check is what must refuse now.
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(AskAsOtherUid(socket), 1) << "another uid got an answer";
    EXPECT_EQ(count_pop_accounts(), 0) << "the service stopped answering its own user";
    mail_pop_account probe {};
    EXPECT_EQ(get_pop_account(&probe, -1), EINVAL);
}

} // namespace
