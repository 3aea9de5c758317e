// The five calls talk only to this user's own service: a socket in a
// directory that another user made, a socket served by another uid, or a
// directory that others may enter gets nothing (not even the request), the
// call returns B_MAIL_NO_DAEMON, and one line on stderr names the path and
// its owner. The client runs as a uid of its own, and its /tmp is the
// test's own (PrivateTmp), so its fallback path /tmp/vexamund-<uid> is this
// run's alone: runs side by side never meet there.
#include <kit/mail/MailKit.h>
#include <tests/support/OtherUser.h>
#include <tests/support/PopAccount.h>
#include <tests/support/PrivateTmp.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The users whose calls are tested, one per test (tests run side by side).
constexpr uid_t kClient = 64011;
constexpr uid_t kOwnClient = 64012;
constexpr uid_t kStranger = OtherUser::kNobody;
constexpr char kPassword[] = "Vx-0wn-s3rvice-pw";

// As the clients see them, in their PrivateTmp.
const std::string kFallbackDir = "/tmp/vexamund-" + std::to_string(kClient);
const std::string kOwnFallbackDir = "/tmp/vexamund-" + std::to_string(kOwnClient);

void RemoveTree(const std::string& path)
{
    Subprocess::Run({"rm", "-rf", path});
}

// A listening socket that is not the client's own service: it takes every
// connection, counts the bytes it is sent, and closes.
class Impostor {
public:
    explicit Impostor(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 8) == 0 &&
                     chmod(path.c_str(), 0666) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~Impostor()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    bool listening() const { return listening_; }
    int connections() const { return connections_; }
    long bytes() const { return bytes_; }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            ++connections_;
            // Whatever the client sends at once; then the client sees an end.
            for (int turn = 0; turn < 20; ++turn) {
                pollfd q {c, POLLIN, 0};
                if (poll(&q, 1, 50) != 1)
                    continue;
                char buf[4096];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                bytes_ += n;
            }
            close(c);
        }
    }

    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_ {false};
    std::atomic<int> connections_ {0};
    std::atomic<long> bytes_ {0};
    std::thread thread_;
};

struct CallResult {
    int set = -1;    // 0: B_MAIL_NO_DAEMON, 1: success, 2: any other status
    std::string err; // the client's standard error
};

int Classify(int32_t status)
{
    return status == B_MAIL_NO_DAEMON ? 0 : status == 0 ? 1 : 2;
}

// As kClient, with only the given environment for the socket path and `tmp`
// as its /tmp: installs an account with a password, then checks mail.
CallResult CallAsClient(const TempDir& dir, const PrivateTmp& tmp, const std::string& runtime_dir)
{
    const std::string err = dir.File("client-stderr");
    unlink(err.c_str());
    CallResult result;
    result.set = OtherUser::Run(
        kClient,
        [&runtime_dir] {
            unsetenv("VEXAMUND_MAIL_SOCKET");
            if (runtime_dir.empty())
                unsetenv("XDG_RUNTIME_DIR");
            else
                setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
            mail_pop_account account = PopAccount("alice", kPassword, "127.0.0.1:1");
            account.interval = 900;
            int set = Classify(set_pop_account(&account, 0, true));
            int32_t count = 0;
            int check = Classify(check_for_mail(&count));
            return set == check ? set : 3;
        },
        err, &tmp);
    result.err = TempDir::Read(err);
    return result;
}

class OwnServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OtherUser::Available())
            GTEST_SKIP() << "needs root to act as other users";
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        if (!OtherUser::CanReach(kClient, dir_.path()))
            GTEST_SKIP() << "another uid cannot reach " << dir_.path() << " (a private TMPDIR above it?)";
        // An XDG_RUNTIME_DIR in which anyone may make the vexamund directory.
        ASSERT_EQ(mkdir(runtime_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(runtime_.c_str(), 0777), 0);
        ASSERT_TRUE(tmp_.ok()) << dir_.File("tmp");
    }

    TempDir dir_ {"vx-sec-own-"};
    const std::string runtime_ = dir_.File("runtime");
    const PrivateTmp tmp_ {dir_.File("tmp"), dir_.path()}; // the clients' /tmp
};

// `dir` made as `owner` with `mode`.
void MakeDirectory(const std::string& dir, uid_t owner, mode_t mode)
{
    ASSERT_EQ(mkdir(dir.c_str(), mode), 0) << dir;
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    ASSERT_EQ(chown(dir.c_str(), owner, owner), 0);
}

TEST_F(OwnServiceTest, ASocketThatIsNotOursGetsNothing)
{
    struct Case {
        const char* name;
        bool xdg; // XDG_RUNTIME_DIR set, else the /tmp fallback
        uid_t dir_owner;
        mode_t dir_mode;
        bool dir_is_link;   // the directory is a stranger's symbolic link
        uid_t socket_owner; // the socket file's owner; the impostor itself runs as root
        const char* said;   // what the stderr line must name
    };
    const Case cases[] = {
        {"fallback directory made by another user", false, kStranger, 0755, false, kStranger, "uid 65534"},
        {"runtime directory made by another user", true, kStranger, 0755, false, kStranger, "uid 65534"},
        {"fallback is another user's symbolic link", false, kStranger, 0755, true, kStranger, "symbolic link"},
        {"our directory, open to others", false, kClient, 0755, false, kClient, "0755"},
        {"our directory, open to the group", true, kClient, 0710, false, kClient, "0710"},
        {"our directory, another user's socket", false, kClient, 0700, false, kStranger, "uid 65534"},
        {"our directory and socket, served by another uid", false, kClient, 0700, false, kClient, "uid 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(tmp_.Outside(kFallbackDir));
        RemoveTree(runtime_ + "/vexamund");
        const std::string dir = c.xdg ? runtime_ + "/vexamund" : kFallbackDir; // as the client sees it
        const std::string here = c.xdg ? dir : tmp_.Outside(kFallbackDir);
        std::string real_dir = here;
        if (c.dir_is_link) {
            real_dir = dir_.File("strangers");
            RemoveTree(real_dir);
            ASSERT_NO_FATAL_FAILURE(MakeDirectory(real_dir, c.dir_owner, c.dir_mode));
            ASSERT_EQ(symlink(real_dir.c_str(), here.c_str()), 0);
            ASSERT_EQ(lchown(here.c_str(), kStranger, kStranger), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(MakeDirectory(here, c.dir_owner, c.dir_mode));
        }
        const std::string socket = dir + "/mail.sock";
        Impostor impostor(real_dir + "/mail.sock");
        ASSERT_TRUE(impostor.listening()) << std::strerror(errno);
        ASSERT_EQ(chown((real_dir + "/mail.sock").c_str(), c.socket_owner, c.socket_owner), 0);

        CallResult r = CallAsClient(dir_, tmp_, c.xdg ? runtime_ : "");
        EXPECT_EQ(r.set, 0) << "both calls must return B_MAIL_NO_DAEMON";
        EXPECT_EQ(impostor.bytes(), 0) << "the request reached a socket that is not ours";
        EXPECT_NE(r.err.find(socket), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kPassword), std::string::npos);
        // One line per refused call (set, then check).
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

TEST_F(OwnServiceTest, OurOwnServiceIsUsedOnBothDefaultPaths)
{
    // The service runs as the client's uid, which need not reach the build
    // tree (a clone in root's home, mode 0700 on Debian): it runs from a
    // copy in the test's directory, which it reaches (SetUp).
    const std::string binary = dir_.File("vexamund-maild");
    std::error_code copied;
    std::filesystem::copy_file(VX_MAILD_BINARY, binary, copied);
    ASSERT_FALSE(copied) << VX_MAILD_BINARY << ": " << copied.message();
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
    for (bool xdg : {false, true}) {
        SCOPED_TRACE(xdg ? "XDG_RUNTIME_DIR" : "/tmp fallback");
        RemoveTree(tmp_.Outside(kOwnFallbackDir));
        RemoveTree(runtime_ + "/vexamund");
        const std::string home = dir_.File(xdg ? "home-xdg" : "home-tmp");
        ASSERT_NO_FATAL_FAILURE(MakeDirectory(home, kOwnClient, 0700));
        const std::string log = dir_.File(xdg ? "maild-xdg.log" : "maild-tmp.log");
        // The real service, run as the client's user with its default socket.
        std::string env = std::string("env -u VEXAMUND_MAIL_SOCKET") + (xdg ? "" : " -u XDG_RUNTIME_DIR") +
                          " HOME=" + home + (xdg ? " XDG_RUNTIME_DIR=" + runtime_ : "");
        // Its /tmp is the client's.
        std::vector<std::string> command = tmp_.Wrapper();
        const std::vector<std::string> service = {"setpriv",
                                                  "--reuid=" + std::to_string(kOwnClient),
                                                  "--regid=" + std::to_string(kOwnClient),
                                                  "--clear-groups",
                                                  "sh",
                                                  "-c",
                                                  "exec " + env + " \"$0\"",
                                                  binary};
        command.insert(command.end(), service.begin(), service.end());
        Subprocess maild(command, log);
        const std::string socket = (xdg ? runtime_ + "/vexamund" : tmp_.Outside(kOwnFallbackDir)) + "/mail.sock";
        struct stat st { };
        WaitUntil([&] { return !maild.running() || lstat(socket.c_str(), &st) == 0; });
        ASSERT_EQ(lstat(socket.c_str(), &st), 0) << TempDir::Read(log);

        const std::string err = dir_.File("own-stderr");
        unlink(err.c_str());
        const std::string runtime = xdg ? runtime_ : "";
        int got = OtherUser::Run(
            kOwnClient,
            [&runtime] {
                unsetenv("VEXAMUND_MAIL_SOCKET");
                if (runtime.empty())
                    unsetenv("XDG_RUNTIME_DIR");
                else
                    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                mail_pop_account account = PopAccount("alice", kPassword, "127.0.0.1:1");
                if (set_pop_account(&account, 0, false) != 0)
                    return 1;
                return count_pop_accounts() == 1 ? 0 : 2;
            },
            err, &tmp_);
        EXPECT_EQ(got, 0) << TempDir::Read(err) << TempDir::Read(log);
        EXPECT_EQ(TempDir::Read(err), "");
    }
}

} // namespace
