// vexamund-maild as the five calls see it: a real daemon per test, with a
// private socket, settings and state under a temporary directory.
#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mail/MailKit.h>
#include <kit/mailwire/MailWire.h>
#include <mailservice/server/AccountStore.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/BackgroundCheck.h>
#include <tests/support/Connectable.h>
#include <tests/support/FreePort.h>
#include <tests/support/MaildRun.h>
#include <tests/support/MissingTool.h>
#include <tests/support/PopAccount.h>
#include <tests/support/SanitizerBuild.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <future>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A socket file at `path` that nobody listens on (bound, then closed).
bool MakeStaleSocket(const std::string& path)
{
    sockaddr_un address {};
    if (!UnixSocketAddress(path, &address))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

constexpr int32_t kNoDaemon = B_MAIL_NO_DAEMON;
constexpr int32_t kAccessError = B_MAIL_ACCESS_ERROR;

mail_pop_account Account(const char* user, const char* password, const char* host, int32_t days = 0,
                         int32_t interval = 900, int32_t port = 0, int32_t auth = 0)
{
    mail_pop_account a = PopAccount(user, password, host);
    std::strcpy(a.real_name, "Test User");
    std::strcpy(a.reply_to, "test@example.invalid");
    a.days = days;
    a.interval = interval;
    a.port = port;
    a.auth_method = auth;
    return a;
}

bool Same(const mail_pop_account& a, const mail_pop_account& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

mail_pop_account Filled(uint8_t byte)
{
    mail_pop_account a;
    std::memset(&a, byte, sizeof a);
    return a;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

bool Exists(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

class MaildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Everything the daemon and the calls look up lives in the temp dir.
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir_.File("data").c_str(), 1);
        setenv("XDG_STATE_HOME", dir_.File("xdg-state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.File("runtime").c_str(), 1);
        setenv("VEXAMUND_MAIL_SOCKET", socket_.c_str(), 1);
        WriteConfig("");
    }

    // A settings file with private paths, plus `extra` lines.
    std::string WriteConfig(const std::string& extra, unsigned mode = 0600)
    {
        std::string text = "maildir = \"" + dir_.File("Maildir") + "\"\n" + "outbox = \"" + dir_.File("outbox") +
                           "\"\n" + "sent = \"" + dir_.File("sent") + "\"\n" + "state_dir = \"" + state_ + "\"\n" +
                           extra;
        dir_.Write("maild.toml", text, mode);
        chmod(config_.c_str(), mode);
        return config_;
    }

    std::unique_ptr<MaildRun> Launch(const std::string& socket = "")
    {
        return std::make_unique<MaildRun>(config_, socket.empty() ? socket_ : socket, log_);
    }

    // A daemon that serves; the test fails if it does not come up.
    std::unique_ptr<MaildRun> Start(const std::string& socket = "")
    {
        auto daemon = Launch(socket);
        EXPECT_TRUE(daemon->WaitUntilServing(socket.empty() ? socket_ : socket)) << Log();
        return daemon;
    }

    std::string Log() const { return TempDir::Read(log_); }

    TempDir dir_ {"vx-maild-"};
    const std::string socket_ = dir_.File("run/mail.sock");
    const std::string config_ = dir_.File("maild.toml");
    const std::string state_ = dir_.File("state");
    const std::string log_ = dir_.File("maild.log");
};

// Raw connection for frames the five calls never send.
class RawClient {
public:
    explicit RawClient(const std::string& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    bool Send(const std::vector<uint8_t>& bytes)
    {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void EndWrites() { shutdown(fd_, SHUT_WR); }
    // True when the service closes the connection (EOF or reset) within 20 s
    // without sending anything.
    bool ClosedWithoutReply()
    {
        pollfd p {fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return false;
        uint8_t byte;
        return recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(MaildTest, SetGetAndCountFollowTheIndexRules)
{
    auto daemon = Start();
    EXPECT_EQ(count_pop_accounts(), 0);

    const mail_pop_account first = Account("alice", "pw-alice", "pop.one.invalid", 7, 900, 110, 3);
    const mail_pop_account second =
        Account("bob", "pw-bob", "pop3s://pop.two.invalid:995", -1, INT32_MAX, INT32_MIN, 42);
    mail_pop_account in = first;
    EXPECT_EQ(set_pop_account(&in, 0, false), 0); // index == count appends
    in = second;
    EXPECT_EQ(set_pop_account(&in, 1, false), 0);
    EXPECT_EQ(count_pop_accounts(), 2);

    mail_pop_account out = Filled(0);
    ASSERT_EQ(get_pop_account(&out, 1), 0);
    EXPECT_TRUE(Same(out, second)) << "record, four settings included, comes back as given";
    ASSERT_EQ(get_pop_account(&out, 0), 0);
    EXPECT_TRUE(Same(out, first));

    const mail_pop_account replacement = Account("carol", "pw-carol", "pop.three.invalid");
    in = replacement;
    EXPECT_EQ(set_pop_account(&in, 0, false), 0); // index < count replaces
    EXPECT_EQ(count_pop_accounts(), 2);
    ASSERT_EQ(get_pop_account(&out, 0), 0);
    EXPECT_TRUE(Same(out, replacement));

    for (int32_t index : {3, 100, -1, INT32_MIN}) {
        in = first;
        EXPECT_EQ(set_pop_account(&in, index, true), EINVAL) << index;
        mail_pop_account untouched = Filled(0x5A);
        EXPECT_EQ(get_pop_account(&untouched, index), EINVAL) << index;
        EXPECT_TRUE(Same(untouched, Filled(0x5A))) << "get with index " << index << " wrote the record";
    }
    mail_pop_account untouched = Filled(0x5A);
    EXPECT_EQ(get_pop_account(&untouched, 2), EINVAL);
    EXPECT_TRUE(Same(untouched, Filled(0x5A)));
    EXPECT_EQ(count_pop_accounts(), 2);
    EXPECT_FALSE(Exists(state_ + "/accounts")) << "nothing was saved with the flag false";
    EXPECT_EQ(Log().find("pw-"), std::string::npos) << "a password reached the log";
}

TEST_F(MaildTest, UnterminatedRecordIsRefusedByTheCall)
{
    auto daemon = Start();
    mail_pop_account bad = Account("user", "pw", "host");
    std::memset(bad.pop_host, 'h', sizeof bad.pop_host);
    EXPECT_EQ(set_pop_account(&bad, 0, false), EINVAL);
    EXPECT_EQ(set_pop_account(nullptr, 0, false), EINVAL);
    EXPECT_EQ(count_pop_accounts(), 0);
}

TEST_F(MaildTest, SavedAccountsSurviveARestartInAPrivateFile)
{
    const mail_pop_account a = Account("alice", "pw-alice", "pop.one.invalid", 1, 2, 3, 4);
    const mail_pop_account b = Account("bob", "pw-bob", "pop.two.invalid");
    {
        auto daemon = Start();
        mail_pop_account in = a;
        ASSERT_EQ(set_pop_account(&in, 0, true), 0);
        in = b;
        ASSERT_EQ(set_pop_account(&in, 1, true), 0);
        in = Account("mallory", "pw-memory-only", "pop.three.invalid");
        ASSERT_EQ(set_pop_account(&in, 1, false), 0); // memory only

        // The file is written shortly after the call, and at the latest when
        // the service stops.
        EXPECT_EQ(daemon->Terminate(), 0) << Log();
        EXPECT_FALSE(Exists(socket_)) << "SIGTERM leaves the socket behind";
        EXPECT_EQ(ModeOf(state_ + "/accounts"), 0600u);
        EXPECT_EQ(ModeOf(state_), 0700u);
    }
    auto daemon = Start();
    EXPECT_EQ(count_pop_accounts(), 2);
    mail_pop_account out = Filled(0);
    ASSERT_EQ(get_pop_account(&out, 0), 0);
    EXPECT_TRUE(Same(out, a));
    ASSERT_EQ(get_pop_account(&out, 1), 0);
    EXPECT_TRUE(Same(out, b)) << "the unsaved change must not come back after a restart";
    EXPECT_EQ(Log().find("pw-"), std::string::npos) << "a password reached the log";
}

// A stop that comes right after a saving install (before the file would
// have been written in the background) still writes it, for each of the
// three stop signals.
TEST_F(MaildTest, StopRightAfterASavingInstallKeepsTheAccount)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        auto daemon = Start();
        const std::string user = "user" + std::to_string(signal_number);
        const mail_pop_account installed = Account(user.c_str(), "pw-stop", "pop.one.invalid");
        mail_pop_account in = installed;
        ASSERT_EQ(set_pop_account(&in, 0, true), 0);
        ASSERT_EQ(kill(daemon->pid(), signal_number), 0);
        EXPECT_EQ(daemon->WaitForExit(), 0) << Log();

        daemon = Start();
        EXPECT_EQ(count_pop_accounts(), 1);
        mail_pop_account out = Filled(0);
        ASSERT_EQ(get_pop_account(&out, 0), 0);
        EXPECT_TRUE(Same(out, installed)) << out.pop_name;
        EXPECT_EQ(daemon->Terminate(), 0) << Log();
    }
}

// A directory where the accounts file goes makes every write fail at the
// rename (EISDIR, also for root). The install works all the same, the log
// says what failed and what to do, no temporary file stays, and once the
// directory is gone the next install of the same account saves it.
TEST_F(MaildTest, FailedSaveIsLoggedAndRetriedWithoutFailingTheCall)
{
    auto daemon = Start();
    const std::string file = state_ + "/accounts";
    ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    const mail_pop_account installed = Account("alice", "pw-alice", "pop.one.invalid");
    mail_pop_account in = installed;
    EXPECT_EQ(set_pop_account(&in, 0, true), 0) << "a failed save failed the call";
    mail_pop_account out = Filled(0);
    ASSERT_EQ(get_pop_account(&out, 0), 0);
    EXPECT_TRUE(Same(out, installed));

    const std::string failed = "cannot save the account list to " + file + ": " + std::strerror(EISDIR) +
                               ". The installed accounts are in use all the same; the next install tries again. "
                               "To fix it, make " +
                               state_ + " a directory this user can write to, with free space, and " + file +
                               " a regular file or nothing\n";
    ASSERT_TRUE(WaitUntil([&] { return Log().find(failed) != std::string::npos; })) << Log();
    EXPECT_EQ(TempDir::Names(state_), std::vector<std::string> {"accounts"}) << "a temporary file was left behind";

    ASSERT_EQ(rmdir(file.c_str()), 0);
    in = installed; // unchanged: the failed save must not count as done
    EXPECT_EQ(set_pop_account(&in, 0, true), 0);
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("saved the account list to " + file + " again") != std::string::npos;
    })) << Log();
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(TempDir::Names(state_), std::vector<std::string> {"accounts"});
    EXPECT_EQ(daemon->Terminate(), 0) << Log();

    daemon = Start();
    ASSERT_EQ(get_pop_account(&out, 0), 0);
    EXPECT_TRUE(Same(out, installed));
    EXPECT_EQ(Log().find("pw-"), std::string::npos) << "a password reached the log";
}

namespace {

// The inodes of the sockets this process holds open.
std::vector<std::string> OpenSockets()
{
    std::vector<std::string> sockets;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return sockets;
    while (dirent* e = readdir(fds)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "socket:", 7) == 0)
            sockets.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(fds);
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

} // namespace

// A poll cycle makes two calls per account: they all go over the one
// connection the first call opened, and a service started anew on the same
// socket is reached by the next call.
TEST_F(MaildTest, CallsOfOneProcessShareOneConnection)
{
    auto daemon = Start();
    const std::vector<std::string> before = OpenSockets();
    mail_pop_account in = Account("alice", "pw-alice", "pop.one.invalid");
    ASSERT_EQ(set_pop_account(&in, 0, true), 0);
    const std::vector<std::string> first = OpenSockets();
    std::vector<std::string> opened;
    std::set_difference(first.begin(), first.end(), before.begin(), before.end(), std::back_inserter(opened));
    ASSERT_EQ(opened.size(), 1u) << "the first call keeps its connection open";
    for (int i = 0; i < 10; ++i) {
        in = Account(i % 2 ? "bob" : "carol", "pw", "pop.two.invalid");
        ASSERT_EQ(set_pop_account(&in, 0, true), 0);
        EXPECT_EQ(count_pop_accounts(), 1);
        mail_pop_account out = Filled(0);
        ASSERT_EQ(get_pop_account(&out, 0), 0);
        EXPECT_TRUE(Same(out, in));
    }
    EXPECT_EQ(OpenSockets(), first) << "a later call opened a connection of its own";

    EXPECT_EQ(daemon->Terminate(), 0) << Log();
    daemon = Start();
    in = Account("dave", "pw-dave", "pop.three.invalid");
    EXPECT_EQ(set_pop_account(&in, 1, true), 0) << "the call went to the service that has gone";
    EXPECT_EQ(count_pop_accounts(), 2);
}

TEST_F(MaildTest, StartLineCountsTheAccountsLoadedInWords)
{
    const struct {
        int saved;
        const char* says;
    } cases[] = {{0, "(0 accounts loaded from "}, {1, "(1 account loaded from "}, {2, "(2 accounts loaded from "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const size_t before = Log().size();
        auto daemon = Start();
        // The line follows the socket's opening by a moment.
        WaitUntil([&] { return Log().find("serving", before) != std::string::npos; });
        EXPECT_NE(Log().find(c.says, before), std::string::npos) << Log().substr(before);
        // Saved for the next start.
        const std::string user = "user" + std::to_string(c.saved);
        mail_pop_account in = Account(user.c_str(), "pw-x", "pop.one.invalid");
        ASSERT_EQ(set_pop_account(&in, c.saved, true), 0);
        EXPECT_EQ(daemon->Terminate(), 0) << Log();
    }
}

TEST_F(MaildTest, StopSignalsEndCleanlyAndRemoveTheSocket)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        auto daemon = Start();
        RawClient idle(socket_); // an open connection must not hold up the exit
        ASSERT_TRUE(idle.connected());
        ASSERT_EQ(kill(daemon->pid(), signal_number), 0);
        EXPECT_EQ(daemon->WaitForExit(), 0) << Log();
        EXPECT_FALSE(Exists(socket_));
        EXPECT_EQ(count_pop_accounts(), 0);
    }
}

// SIGTERM, SIGINT and SIGHUP while a check waits on a server that trickles
// its greeting a byte at a time (with min_rate off and a long io_timeout,
// only the stop can end it): the check ends with its report, the service
// exits cleanly within seconds and says why in its log.
TEST_F(MaildTest, StopSignalsEndARunningCheckWithinSeconds)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        unlink(log_.c_str());
        WriteConfig("allow_plaintext = true\nio_timeout = 600\nmin_rate = 0\ncheck_timeout = 0\n");
        ScriptedPop3Server trickler("+OK " + std::string(8000, 'x') + "\r\n", {}, 0, {1, 100});
        auto daemon = Start();
        const std::string host = "pop3://127.0.0.1:" + std::to_string(trickler.port());
        mail_pop_account in = Account("alice", "pw-alice-secret", host.c_str());
        ASSERT_EQ(set_pop_account(&in, 0, true), 0);
        auto call = CheckInBackground();
        WaitUntil([&] { return trickler.accepted() != 0; });
        ASSERT_EQ(trickler.accepted(), 1) << Log();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(daemon->pid(), signal_number), 0);
        const int exit_code = daemon->WaitForExit(); // gives up (and kills) after 20 s
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::cout << "signal " << signal_number << " ended a running check and the service in " << took << " s\n";
        EXPECT_EQ(exit_code, 0) << Log();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(call.get(), B_MAIL_ACCESS_ERROR);
        EXPECT_NE(Log().find("stop requested"), std::string::npos) << Log();
        EXPECT_NE(Log().find("status 0x80008004, 0 delivered"), std::string::npos) << Log();
        EXPECT_NE(Log().find("stopped: the service was asked to stop"), std::string::npos) << Log();
    }
}

// A message the server will not send, and one larger than the settings'
// max_message_size, stays there with a line in the log naming it (number,
// UIDL, why); the others are delivered and the check's status is the
// General Error one. A message too large is never asked for.
TEST_F(MaildTest, MessageLeftOnTheServerIsNamedInTheLog)
{
    const struct {
        const char* what;
        const char* settings;
        const char* list;
        const char* retr_1;
        const char* note;
        bool asked; // RETR 1 sent
    } cases[] = {
        {"RETR refused", "", "+OK\r\n1 40\r\n2 40\r\n.\r\n", "-ERR [SYS/PERM] message is damaged\r\n",
         "message 1 (UIDL uid-1, 40 bytes) left on the server: the server refused RETR: -ERR [SYS/PERM] message is "
         "damaged\n",
         true},
        {"larger than max_message_size", "max_message_size = 1000\n", "+OK\r\n1 5000\r\n2 40\r\n.\r\n",
         "+OK\r\nSubject: large\r\n\r\nbody\r\n.\r\n",
         "message 1 (UIDL uid-1, 5000 bytes) left on the server: larger than max_message_size (1000 bytes)\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(log_.c_str());
        WriteConfig(std::string("allow_plaintext = true\n") + c.settings);
        ScriptedPop3Server server("+OK hi\r\n", {
                                                    {"CAPA", "+OK\r\nUSER\r\nUIDL\r\n.\r\n"},
                                                    {"USER", "+OK\r\n"},
                                                    {"PASS", "+OK\r\n"},
                                                    {"LIST", c.list},
                                                    {"UIDL", "+OK\r\n1 uid-1\r\n2 uid-2\r\n.\r\n"},
                                                    {"RETR 1", c.retr_1},
                                                    {"RETR 2", "+OK\r\nSubject: fine\r\n\r\nbody\r\n.\r\n"},
                                                    {"DELE", "+OK\r\n"},
                                                    {"QUIT", "+OK\r\n"},
                                                });
        auto daemon = Start();
        const std::string host = "pop3://127.0.0.1:" + std::to_string(server.port());
        mail_pop_account in = Account("alice", "pw-alice-secret", host.c_str());
        ASSERT_EQ(set_pop_account(&in, 0, true), 0);
        int32_t count = -1;
        EXPECT_EQ(check_for_mail(&count), B_MAIL_ACCESS_ERROR);
        const std::string who = "check alice@" + host + ": ";
        EXPECT_NE(Log().find(who + c.note), std::string::npos) << Log();
        EXPECT_NE(Log().find(who + "status 0x80008004, 1 delivered"), std::string::npos) << Log();
        EXPECT_NE(Log().find("1 message left on the server (see the lines above)"), std::string::npos) << Log();
        std::string received;
        for (const std::string& chunk : server.reads())
            received += chunk;
        EXPECT_EQ(received.find("DELE 1\r\n"), std::string::npos) << received;
        EXPECT_NE(received.find("DELE 2\r\n"), std::string::npos) << received;
        EXPECT_EQ(received.find("RETR 1\r\n") != std::string::npos, c.asked) << received;
        EXPECT_EQ(daemon->Terminate(), 0) << Log();
    }
}

TEST_F(MaildTest, UnsafeOrDamagedAccountsFileStopsTheStart)
{
    // A valid file, written by the store itself.
    {
        AccountStore store(state_);
        ASSERT_EQ(store.Set(0, Account("alice", "pw-alice", "pop.one.invalid"), true), 0);
    }
    const std::string file = state_ + "/accounts";
    const std::string good = TempDir::Read(file);
    ASSERT_EQ(good.size(), 12u + 400u + 4u);

    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* says;
    };
    std::string flipped = good;
    flipped[12 + 70] ^= 1; // a byte of the host
    std::string unterminated = good;
    std::memset(unterminated.data() + 12, 'x', 32);
    const Case cases[] = {
        {"readable by others", good, 0644, "chmod 600"},
        {"readable by group", good, 0640, "chmod 600"},
        {"truncated", good.substr(0, good.size() - 9), 0600, "damaged"},
        {"not an accounts file", std::string(416, 'z'), 0600, "damaged"},
        {"flipped byte", flipped, 0600, "damaged"},
        {"unterminated field behind a valid checksum", unterminated, 0600, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        unlink(log_.c_str());
        dir_.Write("state/accounts", c.content, c.mode);
        chmod(file.c_str(), c.mode);
        auto daemon = Launch();
        EXPECT_EQ(daemon->WaitForExit(), 2);
        EXPECT_NE(Log().find(file), std::string::npos) << Log();
        EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
        EXPECT_EQ(Log().find("pw-alice"), std::string::npos);
    }
}

TEST_F(MaildTest, CallsWithoutAServiceReturnNoDaemon)
{
    const std::string stale = dir_.File("stale.sock");
    ASSERT_TRUE(MakeStaleSocket(stale));
    for (const std::string& path : {dir_.File("nothing-here/mail.sock"), stale}) {
        SCOPED_TRACE(path);
        setenv("VEXAMUND_MAIL_SOCKET", path.c_str(), 1);
        EXPECT_EQ(count_pop_accounts(), 0);
        mail_pop_account record = Filled(0x33);
        EXPECT_EQ(get_pop_account(&record, 0), kNoDaemon);
        EXPECT_TRUE(Same(record, Filled(0x33)));
        record = Account("u", "p", "h");
        EXPECT_EQ(set_pop_account(&record, 0, true), kNoDaemon);
        int32_t count = -5;
        EXPECT_EQ(check_for_mail(&count), kNoDaemon);
        EXPECT_EQ(count, -5);
        EXPECT_EQ(send_queued_mail(), kNoDaemon);
    }
}

TEST_F(MaildTest, DefaultSocketLivesInAPrivateRuntimeDirectory)
{
    unsetenv("VEXAMUND_MAIL_SOCKET"); // both sides fall back to $XDG_RUNTIME_DIR
    const std::string runtime = dir_.File("runtime");
    const std::string own_dir = runtime + "/vexamund";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(own_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(own_dir.c_str(), 0755), 0);

    auto daemon = std::make_unique<MaildRun>(MaildRun::Launch {{"--config", config_}, log_, {}});
    ASSERT_TRUE(daemon->WaitUntilServing(own_dir + "/mail.sock")) << Log();
    EXPECT_EQ(ModeOf(own_dir), 0700u);
    EXPECT_EQ(ModeOf(own_dir + "/mail.sock"), 0600u);
    mail_pop_account in = Account("u", "p", "h");
    EXPECT_EQ(set_pop_account(&in, 0, false), 0);
    EXPECT_EQ(count_pop_accounts(), 1);
    EXPECT_EQ(daemon->Terminate(), 0);

    if (geteuid() != 0)
        return; // the rest needs a directory of another owner
    ASSERT_EQ(chown(own_dir.c_str(), 65534, 65534), 0);
    daemon = std::make_unique<MaildRun>(MaildRun::Launch {{"--config", config_}, log_, {}});
    EXPECT_EQ(daemon->WaitForExit(), 1);
    EXPECT_NE(Log().find(own_dir + " belongs to uid 65534"), std::string::npos) << Log();
}

TEST_F(MaildTest, StaleSocketFileIsReplaced)
{
    ASSERT_EQ(mkdir(dir_.File("run").c_str(), 0700), 0);
    ASSERT_TRUE(MakeStaleSocket(socket_));
    auto daemon = Start();
    mail_pop_account in = Account("u", "p", "h");
    EXPECT_EQ(set_pop_account(&in, 0, false), 0);
    EXPECT_EQ(count_pop_accounts(), 1);
    EXPECT_EQ(ModeOf(socket_), 0600u);
}

TEST_F(MaildTest, SecondInstanceOnTheSameSocketIsRefused)
{
    auto first = Start();
    mail_pop_account in = Account("u", "p", "h");
    ASSERT_EQ(set_pop_account(&in, 0, false), 0);

    auto second = Launch();
    EXPECT_EQ(second->WaitForExit(), 3);
    EXPECT_NE(Log().find("already running on " + socket_), std::string::npos) << Log();
    EXPECT_EQ(count_pop_accounts(), 1) << "the first service must go on serving";
    EXPECT_TRUE(Exists(socket_));
}

TEST_F(MaildTest, BadFramesCloseOnlyTheirConnection)
{
    auto daemon = Start();
    const mail_pop_account kept = Account("alice", "pw-alice", "pop.one.invalid");
    mail_pop_account in = kept;
    ASSERT_EQ(set_pop_account(&in, 0, false), 0);

    mailwire::Request set;
    set.op = mailwire::kSet;
    set.index = 0;
    set.account = Account("mallory", "pw-mallory", "evil.invalid");
    const std::vector<uint8_t> good = mailwire::EncodeRequest(set);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool end_writes;
        const char* logged;
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, const char* logged, auto change, bool end_writes = false) {
        std::vector<uint8_t> f = good;
        change(f);
        cases.push_back({name, f, end_writes, logged});
    };
    with("wrong magic", "bad magic", [](auto& f) { f[1] = 'Y'; });
    with("wrong version", "unsupported version", [](auto& f) { f[4] = 7; });
    with("unknown op", "unknown op", [](auto& f) { f[6] = 0x42; });
    with("oversize length", "payload too long", [](auto& f) { f[11] = 0x7f; });
    with("wrong length for op", "wrong payload length for op", [](auto& f) { f[6] = mailwire::kCount; });
    with(
        "truncated", "truncated frame", [](auto& f) { f.resize(f.size() - 100); }, true);
    with(
        "truncated header", "truncated frame", [](auto& f) { f.resize(7); }, true);
    with("unterminated text field", "unterminated text field",
         [](auto& f) { std::memset(&f[mailwire::kHeaderSize + 5 + 64], 'h', 64); });
    with("save flag 2", "bad save flag", [](auto& f) { f[mailwire::kHeaderSize + 4] = 2; });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(socket_);
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.Send(c.bytes));
        if (c.end_writes)
            raw.EndWrites();
        EXPECT_TRUE(raw.ClosedWithoutReply());
        EXPECT_EQ(count_pop_accounts(), 1) << "the service stopped serving";
        mail_pop_account out = Filled(0);
        ASSERT_EQ(get_pop_account(&out, 0), 0);
        EXPECT_TRUE(Same(out, kept)) << "a refused frame changed an account";
        EXPECT_NE(Log().find(std::string("bad frame (") + c.logged + ")"), std::string::npos) << Log();
    }
    EXPECT_EQ(Log().find("pw-"), std::string::npos) << "a password reached the log";
}

TEST_F(MaildTest, StalledClientDoesNotBlockOthers)
{
    auto daemon = Start();
    RawClient stalled(socket_);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.Send({'V', 'X', 'M', 'F', 1})); // and then nothing
    RawClient idle(socket_);
    ASSERT_TRUE(idle.connected());

    mail_pop_account in = Account("u", "p", "h");
    EXPECT_EQ(set_pop_account(&in, 0, false), 0);
    EXPECT_EQ(count_pop_accounts(), 1);
    mail_pop_account out = Filled(0);
    EXPECT_EQ(get_pop_account(&out, 0), 0);
    EXPECT_TRUE(Same(out, in));
}

TEST_F(MaildTest, CheckAndSendWithoutAnAccountAreAccessErrors)
{
    auto daemon = Start();
    int32_t count = -1;
    EXPECT_EQ(check_for_mail(&count), kAccessError);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(check_for_mail(nullptr), kAccessError);
    EXPECT_EQ(send_queued_mail(), kAccessError);
    EXPECT_NE(Log().find("check: no account installed"), std::string::npos) << Log();
    EXPECT_NE(Log().find("send: no account installed"), std::string::npos) << Log();
}

TEST_F(MaildTest, CheckAndSendPassTheSessionResultThrough)
{
    // No POP3 server on this port, and an outbox that is a plain file: both
    // sessions fail at once, and their status must come back as it is.
    const std::string not_a_dir = dir_.Write("outbox-file", "x");
    WriteConfig("");
    std::string text = TempDir::Read(config_);
    text.replace(text.find(dir_.File("outbox")), dir_.File("outbox").size(), not_a_dir);
    dir_.Write("maild.toml", text);
    auto daemon = Start();
    const std::string host = "127.0.0.1:" + std::to_string(FreePort::Get());
    mail_pop_account in = Account("alice", "pw-alice-secret", host.c_str());
    ASSERT_EQ(set_pop_account(&in, 0, true), 0);
    int32_t count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_UNKNOWN_HOST);
    EXPECT_EQ(count, 0);
    const int32_t sent = send_queued_mail(); // the sender's local errno
    EXPECT_GT(sent, 0);
    char logged[40];
    std::snprintf(logged, sizeof logged, ": status 0x%08x", static_cast<unsigned>(sent));
    EXPECT_NE(Log().find("check alice@" + host + ": status 0x80008003"), std::string::npos) << Log();
    EXPECT_NE(Log().find("send alice@" + host + logged), std::string::npos) << Log();
    EXPECT_EQ(Log().find("pw-alice"), std::string::npos) << "a password reached the log";
}

// Number of /proc/net/unix entries bound to `path`: the listener, plus one
// per connection the service has, accepted or still waiting in the backlog.
// The kernel names a socket by the address it was bound to: the service
// binds under path + ".new" and renames that onto the path once it
// listens, so its listener and the connections it accepts carry that name.
int UnixEntriesFor(const std::string& path)
{
    std::ifstream in("/proc/net/unix");
    std::string line;
    int n = 0;
    auto ends_with = [&line](const std::string& name) {
        return line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
    };
    while (std::getline(in, line)) {
        if (ends_with(path) || ends_with(path + ".new"))
            ++n;
    }
    return n;
}

// A client that finds the socket can use it: the socket is at its path
// only once the service listens (a socket bound but not yet listening
// refuses every connection, and the five calls would say the service is not
// running). strace holds the service's listen() for half a second, a window
// that a client polling for the path cannot miss.
TEST_F(MaildTest, TheSocketIsThereOnlyOnceItListens)
{
    VX_SKIP_IN_SANITIZER_BUILD("LeakSanitizer cannot work in a process that strace traces (it ends in a fatal error)");
    VX_REQUIRE_INSTALLED(access("/usr/bin/strace", X_OK) == 0, "strace");
    if (Subprocess::Run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"}) != 0)
        GTEST_SKIP() << "skipped: strace cannot trace here (ptrace is refused in this container)";
    MaildRun::Launch launch;
    launch.args = {"--config", config_, "--socket", socket_};
    launch.log = log_;
    launch.wrapper = {"/usr/bin/strace",
                      "-f",
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-e",
                      "trace=listen",
                      "-e",
                      "inject=listen:delay_enter=500000"};
    MaildRun daemon(launch);
    struct stat st { };
    ASSERT_TRUE(WaitUntil([&] { return lstat(socket_.c_str(), &st) == 0; }, std::chrono::seconds(20),
                          std::chrono::milliseconds(1)))
        << Log();
    RawClient client(socket_);
    EXPECT_TRUE(client.connected()) << "the socket was there before the service listened";
    // The name it was made under is gone.
    EXPECT_NE(lstat((socket_ + ".new").c_str(), &st), 0);
}

TEST_F(MaildTest, ServiceDyingDuringACheckEndsTheCallWithNoDaemon)
{
    auto daemon = Start();
    // Only the listener once the readiness probe's connection is gone.
    WaitUntil([&] { return UnixEntriesFor(socket_) == 1; }, std::chrono::seconds(20), std::chrono::milliseconds(10));
    ASSERT_EQ(UnixEntriesFor(socket_), 1);
    // Frozen, the service takes the connection into its backlog but never
    // answers; the call waits with no deadline, as it does for a check.
    ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
    auto call = CheckInBackground();
    WaitUntil([&] { return UnixEntriesFor(socket_) >= 2; }, std::chrono::seconds(20), std::chrono::milliseconds(10));
    ASSERT_EQ(UnixEntriesFor(socket_), 2) << "the call never connected";
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the call gave up before the service died";
    ASSERT_EQ(kill(daemon->pid(), SIGKILL), 0);
    EXPECT_EQ(call.get(), kNoDaemon);
}

// Runs `body` as uid/gid 65534 in a forked child; returns what it returned
// (1 when the child could not change its ids).
int32_t AsNobody(int32_t (*body)(const std::string&), const std::string& arg)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return 1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        int32_t result = 1;
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
            result = body(arg);
        (void)!write(pipe_fds[1], &result, sizeof result);
        _exit(0);
    }
    close(pipe_fds[1]);
    int32_t result = 1;
    if (read(pipe_fds[0], &result, sizeof result) != sizeof result)
        result = 1;
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

int32_t GetAccountZero(const std::string&)
{
    mail_pop_account record {};
    return get_pop_account(&record, 0);
}

// A GET frame sent as it is, without the calls' own checks: kNoDaemon when
// the service refuses the connection or closes it without a reply.
int32_t RawGet(const std::string& socket)
{
    RawClient client(socket);
    if (!client.connected())
        return kNoDaemon;
    mailwire::Request get;
    get.op = mailwire::kGet;
    get.index = 0;
    if (!client.Send(mailwire::EncodeRequest(get)))
        return kNoDaemon;
    return client.ClosedWithoutReply() ? kNoDaemon : 0;
}

int32_t StatErrno(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

TEST_F(MaildTest, PeerOfAnotherUidIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another uid";
    // Let uid 65534 walk down to the socket directories.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string open_dir = dir_.File("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
    if (AsNobody(StatErrno, open_dir) != 0)
        GTEST_SKIP() << "uid 65534 cannot reach " << open_dir << " (a private TMPDIR above it?)";

    struct Case {
        const char* name;
        std::string socket;
        bool server_refuses;
    };
    const Case cases[] = {
        // The service's own 0700 directory keeps the stranger out.
        {"private directory", socket_, false},
        // In a directory anyone may enter, with the socket opened up too, the
        // service's peer-uid check is what refuses.
        {"open directory and socket", open_dir + "/mail.sock", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_.c_str());
        auto daemon = Start(c.socket);
        setenv("VEXAMUND_MAIL_SOCKET", c.socket.c_str(), 1);
        mail_pop_account in = Account("u", "p", "h");
        ASSERT_EQ(set_pop_account(&in, 0, false), 0);
        EXPECT_EQ(AsNobody(GetAccountZero, ""), kNoDaemon) << "socket 0600";
        EXPECT_EQ(AsNobody(RawGet, c.socket), kNoDaemon) << "socket 0600, raw frame";
        ASSERT_EQ(chmod(c.socket.c_str(), 0666), 0);
        // The five calls refuse a socket that is not their user's before
        // sending; a raw frame shows that the service refuses the peer too.
        EXPECT_EQ(AsNobody(GetAccountZero, ""), kNoDaemon) << "socket 0666";
        EXPECT_EQ(Log().find("refused peer uid 65534"), std::string::npos) << "the call reached the service";
        EXPECT_EQ(AsNobody(RawGet, c.socket), kNoDaemon) << "socket 0666, raw frame";
        EXPECT_EQ(Log().find("refused peer uid 65534") != std::string::npos, c.server_refuses) << Log();
        EXPECT_EQ(count_pop_accounts(), 1) << "the owner must still be served";
    }
}

TEST_F(MaildTest, SettingsErrorsNameFileLineAndKey)
{
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* key;
    };
    const Case cases[] = {
        {"unknown key", "keep_on_server = true\nfrobnicate = 1\n", 2, "'frobnicate'"},
        {"wrong type", "\n\nkeep_on_server = \"yes\"\n", 3, "'keep_on_server'"},
        {"negative timeout", "io_timeout = -5\n", 1, "'io_timeout'"},
        {"zero timeout", "connect_timeout = 0\n", 1, "'connect_timeout'"},
        {"negative min_rate", "min_rate = -1\n", 1, "'min_rate'"},
        {"check_timeout over a day", "\ncheck_timeout = 86401\n", 2, "'check_timeout'"},
        {"negative max_message_size", "max_message_size = -1\n", 1, "'max_message_size'"},
        {"max_message_size as text", "max_message_size = \"1G\"\n", 1, "'max_message_size'"},
        {"bad smtp_login", "smtp_login = \"sometimes\"\n", 1, "'smtp_login'"},
        {"relative path", "\nmaildir = \"Mail\"\n", 2, "'maildir'"},
        {"table instead of value", "[smtp]\nhost = \"x\"\n", 1, "'smtp'"},
        {"not TOML", "maildir = \n", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_.c_str());
        // Leave out the standard lines so the case's line numbers hold.
        dir_.Write("maild.toml", c.text, 0600);
        auto daemon = Launch();
        EXPECT_EQ(daemon->WaitForExit(), 2);
        EXPECT_NE(Log().find(config_ + ":" + std::to_string(c.line) + ":"), std::string::npos) << Log();
        EXPECT_NE(Log().find(c.key), std::string::npos) << Log();
        EXPECT_FALSE(Exists(socket_));
    }
}

TEST_F(MaildTest, SmtpAndCaFileAreCheckedWholeAtStart)
{
    const std::string not_pem = dir_.Write("not-a-ca.pem", "hello\n");
    const std::string missing = dir_.File("missing-ca.pem");
    const std::string smtp = "key 'smtp': must be smtps://host[:port] or smtp://host[:port]: ";
    const std::string port = "the port is not a number from 1 to 65535";
    struct Case {
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {"smtp = \"smtp://mail.example.org:0\"", smtp + port},
        {"smtp = \"smtps://mail.example.org:65536\"", smtp + port},
        {"smtp = \"smtp://mail.example.org:25x\"", smtp + port},
        {"smtp = \"smtp://mail.example.org:\"", smtp + "no port after ':'"},
        {"smtp = \"smtps://\"", smtp + "no host name after the scheme"},
        {"smtp = \"smtp://:25\"", smtp + "no host name before ':'"},
        {"smtp = \"mail.example.org\"", smtp + "it does not start with smtps:// (TLS) or smtp:// (STARTTLS)"},
        {"smtp = \"smtp://user@mail.example.org\"",
         smtp + "not a host name (letters, digits, '-' and '.'; an IPv6 address goes in [ ]; nothing but a port "
                "may follow it)"},
        {"smtp = \"smtp://[::1\"", smtp + "an IPv6 address in [ ] lacks its ']'"},
        {"ca_file = \"" + missing + "\"",
         "key 'ca_file': cannot load " + missing + ": cannot read it: No such file or directory"},
        {"ca_file = \"" + dir_.path() + "\"", "key 'ca_file': cannot load " + dir_.path() + ": it is not a file"},
        {"ca_file = \"" + not_pem + "\"", "key 'ca_file': cannot load " + not_pem + ": it holds no PEM certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        unlink(log_.c_str());
        dir_.Write("maild.toml", "keep_on_server = false\n" + c.line + "\n", 0600);
        auto daemon = Launch();
        EXPECT_EQ(daemon->WaitForExit(), 2);
        EXPECT_NE(Log().find(config_ + ":2: " + c.error + "\n"), std::string::npos) << Log();
        EXPECT_FALSE(Exists(socket_));
    }
    // Good values start it; without smtp the log says that mail stays queued.
    unlink(log_.c_str());
    WriteConfig("smtp = \"smtp://[::1]:2525/\"\n");
    {
        auto daemon = Start();
        EXPECT_EQ(Log().find("no smtp server set"), std::string::npos) << Log();
    }
    unlink(log_.c_str());
    WriteConfig("");
    auto daemon = Start();
    EXPECT_NE(Log().find("no smtp server set in " + config_ + ": queued mail stays in the outbox until smtp is set\n"),
              std::string::npos)
        << Log();
}

TEST_F(MaildTest, VersionAndHelpAreAnsweredWithoutStarting)
{
    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        unlink(log_.c_str());
        auto daemon = std::make_unique<MaildRun>(MaildRun::Launch {{option}, log_, {}});
        EXPECT_EQ(daemon->WaitForExit(), 0);
        EXPECT_FALSE(Exists(socket_));
        if (std::string(option) == "--version")
            EXPECT_EQ(Log(), std::string("vexamund-maild ") + VEXAMUND_VERSION + "\n");
        else
            EXPECT_NE(Log().find("--config"), std::string::npos) << Log();
    }
    unlink(log_.c_str());
    auto daemon = std::make_unique<MaildRun>(MaildRun::Launch {{"--colour"}, log_, {}});
    EXPECT_EQ(daemon->WaitForExit(), 2);
    EXPECT_NE(Log().find("--colour"), std::string::npos) << Log();
}

TEST_F(MaildTest, DefaultSettingsFileIsReadFromTheConfigHome)
{
    const std::string path = dir_.Write("config/vexamund/maild.toml", "colour = \"blue\"\n");
    auto daemon = std::make_unique<MaildRun>(MaildRun::Launch {{"--socket", socket_}, log_, {}});
    EXPECT_EQ(daemon->WaitForExit(), 2);
    EXPECT_NE(Log().find(path + ":1: key 'colour'"), std::string::npos) << Log();

    unlink(path.c_str()); // no file at all: defaults under HOME and the XDG dirs
    daemon = std::make_unique<MaildRun>(MaildRun::Launch {{"--socket", socket_}, log_, {}});
    ASSERT_TRUE(daemon->WaitUntilServing(socket_)) << Log();
    mail_pop_account in = Account("u", "p", "h");
    ASSERT_EQ(set_pop_account(&in, 0, true), 0);
    EXPECT_TRUE(WaitUntil([&] { return ModeOf(dir_.File("xdg-state/vexamund/accounts")) == 0600u; })) << Log();

    auto missing = std::make_unique<MaildRun>(
        MaildRun::Launch {{"--config", dir_.File("nope.toml"), "--socket", dir_.File("b.sock")}, log_, {}});
    EXPECT_EQ(missing->WaitForExit(), 2) << "a settings file named on the command line must exist";
}

TEST_F(MaildTest, PathsStartingWithTildeAreUnderHome)
{
    dir_.Write("maild.toml", "state_dir = \"~/kept/state\"\nmaildir = \"~/Mail\"\n");
    auto daemon = Start();
    mail_pop_account in = Account("u", "p", "h");
    ASSERT_EQ(set_pop_account(&in, 0, true), 0);
    EXPECT_TRUE(WaitUntil([&] { return ModeOf(dir_.File("kept/state/accounts")) == 0600u; })) << Log();
    EXPECT_EQ(ModeOf(dir_.File("kept")), 0700u) << "directories are created 0700";
}

TEST_F(MaildTest, SettingsFileWithAPasswordMustBePrivate)
{
    struct Case {
        const char* name;
        std::string extra;
        unsigned mode;
        bool starts;
    };
    const Case cases[] = {
        {"secret, group-readable", "smtp_password = \"hunter2-secret\"\n", 0640, false},
        {"secret, world-readable", "smtp_password = \"hunter2-secret\"\n", 0604, false},
        {"secret, private", "smtp_password = \"hunter2-secret\"\n", 0600, true},
        {"no secret, world-readable", "smtp = \"smtp://127.0.0.1:1\"\n", 0644, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_.c_str());
        WriteConfig(c.extra, c.mode);
        auto daemon = Launch();
        if (c.starts) {
            EXPECT_TRUE(daemon->WaitUntilServing(socket_)) << Log();
            EXPECT_EQ(daemon->Terminate(), 0);
        } else {
            EXPECT_EQ(daemon->WaitForExit(), 2);
            EXPECT_NE(Log().find("chmod 600 " + config_), std::string::npos) << Log();
        }
        EXPECT_EQ(Log().find("hunter2"), std::string::npos) << "the password reached the log";
    }
}

} // namespace

// connect_ahead is retired: a file that still sets it, to any value, starts
// the service, which says once, at the key's line, that it does nothing;
// an edit of the running service's file that keeps it says so once again.
TEST_F(MaildTest, RetiredConnectAheadKeyStillStartsTheServiceWithOneLogLine)
{
    const std::string notice = config_ + ":%d: key 'connect_ahead': has no effect any more";
    auto said = [&](int line) {
        const std::string text = Log();
        std::string wanted = notice;
        wanted.replace(wanted.find("%d"), 2, std::to_string(line));
        size_t times = 0;
        for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1))
            ++times;
        return times;
    };
    for (const char* value : {"true", "false", "\"yes\""}) {
        SCOPED_TRACE(value);
        unlink(log_.c_str());
        // The four standard lines come first: the key is on line 6.
        WriteConfig("keep_on_server = false\nconnect_ahead = " + std::string(value) + "\n");
        auto daemon = Start();
        ASSERT_TRUE(WaitUntil([&] { return Log().find("serving") != std::string::npos; })) << Log();
        EXPECT_EQ(said(6), 1u) << Log();

        // Read again before the next check; the key is now on line 5.
        WriteConfig("connect_ahead = " + std::string(value) + "\nkeep_on_server = true\n");
        int32_t count = -1;
        EXPECT_EQ(check_for_mail(&count), kAccessError); // no account installed
        EXPECT_EQ(said(5), 1u) << Log();
        EXPECT_EQ(said(6), 1u) << Log();
        EXPECT_EQ(daemon->Terminate(), 0) << Log();
    }
}

namespace {

// In a child process: opens `count` connections to `socket` that never send
// anything, writes one byte to `ready` once all are open (or as many as
// could be), and holds them until killed. The child also dies with the
// thread that forked it, so a crashed or timed-out test does not leave it.
pid_t OpenIdleConnections(const std::string& socket, int count, int ready)
{
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval bound {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            ++opened;
    }
    (void)!write(ready, &opened, sizeof opened);
    for (;;)
        pause();
}

// The child of OpenIdleConnections, SIGKILLed and reaped when this goes
// away: on every way out of the test, a failed check included.
class IdleConnectionHolder {
public:
    explicit IdleConnectionHolder(pid_t pid) : fPid(pid) { }
    ~IdleConnectionHolder()
    {
        if (fPid <= 0)
            return;
        kill(fPid, SIGKILL);
        while (waitpid(fPid, nullptr, 0) < 0 && errno == EINTR) { }
    }
    IdleConnectionHolder(const IdleConnectionHolder&) = delete;
    IdleConnectionHolder& operator=(const IdleConnectionHolder&) = delete;

    pid_t pid() const { return fPid; }

private:
    pid_t fPid;
};

} // namespace

TEST_F(MaildTest, ThousandIdleConnectionsDoNotKeepARealClientOut)
{
    auto daemon = Start();
    mail_pop_account in = Account("u", "p", "h");
    ASSERT_EQ(set_pop_account(&in, 0, false), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    IdleConnectionHolder holder(OpenIdleConnections(socket_, 1000, ready[1]));
    ASSERT_GT(holder.pid(), 0);
    close(ready[1]);
    int opened = 0;
    pollfd p {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1) << "the idle connections were not all opened";
    ASSERT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    close(ready[0]);
    EXPECT_EQ(opened, 1000);

    // Every slot is now held by a connection that never asks anything
    // (how fast the calls are served: bench/idle).
    for (int i = 0; i < 5; ++i) {
        mail_pop_account out = Filled(0);
        EXPECT_EQ(get_pop_account(&out, 0), 0) << "call " << i;
        EXPECT_TRUE(Same(out, in));
    }
}

namespace {

// A file at `path` last read and written `hours` ago.
void WriteAged(const TempDir& dir, const std::string& relative, double hours)
{
    const std::string path = dir.Write(relative, "From: left@example.test\n\nunfinished");
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(hours * 3600);
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace

TEST_F(MaildTest, FilesLeftInTmpAreRemovedAfter36HoursAtStartAndAtEachCheck)
{
    const char* const tmps[] = {"Maildir/tmp", "outbox/tmp", "sent/tmp"};
    for (const char* tmp : tmps) {
        ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, std::string(tmp) + "/1.stale", 36.5));
        ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, std::string(tmp) + "/2.recent", 35.5));
        ASSERT_EQ(symlink("1.stale", dir_.File(std::string(tmp) + "/3.link").c_str()), 0);
    }
    auto daemon = Start();
    // Answered only once the service has started up, sweep included.
    EXPECT_EQ(count_pop_accounts(), 0);
    for (const char* tmp : tmps) {
        SCOPED_TRACE(tmp);
        EXPECT_EQ(TempDir::Names(dir_.File(tmp)), (std::vector<std::string> {"2.recent", "3.link"}));
        EXPECT_NE(Log().find(dir_.File(tmp) + "/1.stale"), std::string::npos) << Log();
    }

    // Left behind while the service runs: gone at the next check or send.
    for (const char* tmp : tmps)
        ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, std::string(tmp) + "/4.stale", 40));
    const std::string host = "127.0.0.1:" + std::to_string(FreePort::Get());
    mail_pop_account in = Account("alice", "pw", host.c_str());
    ASSERT_EQ(set_pop_account(&in, 0, false), 0);
    int32_t count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_UNKNOWN_HOST);
    for (const char* tmp : tmps) {
        SCOPED_TRACE(tmp);
        EXPECT_EQ(TempDir::Names(dir_.File(tmp)), (std::vector<std::string> {"2.recent", "3.link"}));
    }
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "outbox/tmp/5.stale", 40));
    send_queued_mail(); // nothing queued, no SMTP server: only the sweep matters
    EXPECT_EQ(TempDir::Names(dir_.File("outbox/tmp")), (std::vector<std::string> {"2.recent", "3.link"}));
    // Nothing of it was delivered or queued.
    EXPECT_TRUE(TempDir::Names(dir_.File("Maildir/new")).empty());
    EXPECT_TRUE(TempDir::Names(dir_.File("outbox/new")).empty());
    EXPECT_TRUE(TempDir::Names(dir_.File("sent/new")).empty());
}

// A save the service was killed in leaves its temporary file, which holds
// the passwords of the account list: the next start removes it once it is a
// minute old, and nothing else in the state directory.
TEST_F(MaildTest, TemporaryFilesOfAKilledSaveAreRemovedAtStart)
{
    const double minute = 1.0 / 60;
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "state/accounts.tmp-Ab3xZ9", 2 * minute));
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "state/outbox-sent.tmp-q1W2e3", 90));
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "state/accounts.tmp-Fresh1", 0.5 * minute)); // a save under way
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "state/accounts.backup", 90));               // not one of ours
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "state/accounts.tmp-short", 90));
    ASSERT_NO_FATAL_FAILURE(WriteAged(dir_, "state/accounts.tmp-a_b-c.", 90));
    ASSERT_EQ(symlink("accounts.backup", dir_.File("state/accounts.tmp-Link00").c_str()), 0);
    auto daemon = Start();
    EXPECT_EQ(count_pop_accounts(), 0);
    EXPECT_EQ(TempDir::Names(state_),
              (std::vector<std::string> {"accounts.backup", "accounts.tmp-Fresh1", "accounts.tmp-Link00",
                                         "accounts.tmp-a_b-c.", "accounts.tmp-short"}));
    EXPECT_NE(Log().find("removed " + state_ + "/accounts.tmp-Ab3xZ9, left unfinished 2 minutes ago\n"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("removed " + state_ + "/outbox-sent.tmp-q1W2e3, left unfinished 90 hours ago\n"),
              std::string::npos)
        << Log();

    // The saves themselves leave nothing of the kind.
    mail_pop_account in = Account("alice", "pw-alice", "pop.one.invalid");
    ASSERT_EQ(set_pop_account(&in, 0, true), 0);
    EXPECT_EQ(daemon->Terminate(), 0) << Log();
    std::vector<std::string> names = TempDir::Names(state_);
    EXPECT_EQ(std::count(names.begin(), names.end(), "accounts"), 1);
    EXPECT_EQ(names.size(), 6u) << "a save left a file behind";
}

TEST_F(MaildTest, SettingsThatAreNotARegularFileAreRefusedAtOnce)
{
    const std::string fifo = dir_.File("fifo.toml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir_.File("dir.toml");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string device = dir_.File("device.toml");
    ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* said;
    };
    const Case cases[] = {
        {"FIFO", fifo, "it is a FIFO (named pipe), not a regular file"},
        {"directory", directory, "it is a directory, not a regular file"},
        {"device", device, "it is a device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_.c_str());
        auto daemon = std::make_unique<MaildRun>(c.path, socket_, log_);
        EXPECT_EQ(daemon->WaitForExit(), 2) << "a settings file that blocks or is not a file must stop the start";
        EXPECT_NE(Log().find(c.path + ": cannot read settings: " + c.said), std::string::npos) << Log();
        EXPECT_FALSE(Exists(socket_));
    }
    // The default path too, where a missing file means the defaults.
    unlink(log_.c_str());
    ASSERT_EQ(mkdir(dir_.File("config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.File("config/vexamund").c_str(), 0700), 0);
    const std::string default_path = dir_.File("config/vexamund/maild.toml");
    ASSERT_EQ(mkfifo(default_path.c_str(), 0600), 0);
    auto daemon = std::make_unique<MaildRun>(MaildRun::Launch {{"--socket", socket_}, log_, {}});
    EXPECT_EQ(daemon->WaitForExit(), 2);
    EXPECT_NE(Log().find(default_path + ": cannot read settings: it is a FIFO"), std::string::npos) << Log();
}
