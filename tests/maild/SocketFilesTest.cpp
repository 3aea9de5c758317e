// The files the service keeps beside its socket, what is left of them
// when it stops, and the paths of its command line.
#include <kit/mail/MailKit.h>
#include <tests/support/MaildRun.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>

namespace {

struct FileState {
    bool exists = false;
    mode_t mode = 0;
    off_t size = 0;
    bool socket = false;
};

FileState StateOf(const std::string& path)
{
    struct stat st { };
    FileState state;
    if (lstat(path.c_str(), &st) != 0)
        return state;
    state.exists = true;
    state.mode = st.st_mode & 07777;
    state.size = st.st_size;
    state.socket = S_ISSOCK(st.st_mode);
    return state;
}

TEST(SocketFiles, TheLockStaysBesideTheSocketWhichGoesWithTheService)
{
    TempDir dir("vx-socket-files-");
    const std::string config = MaildRun::WriteSettings(dir.path(), {});
    const std::string socket = dir.File("run/mail.sock");
    const std::string lock = socket + ".lock";
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start == 0 ? "first start" : "start after a stop, with the lock file left");
        MaildRun daemon(config, socket, dir.File("maild.log"));
        ASSERT_TRUE(daemon.WaitUntilServing(socket)) << TempDir::Read(dir.File("maild.log"));
        EXPECT_EQ(StateOf(dir.File("run")).mode, 0700u);
        const FileState serving = StateOf(socket);
        EXPECT_TRUE(serving.socket);
        EXPECT_EQ(serving.mode, 0600u);
        const FileState locked = StateOf(lock);
        EXPECT_TRUE(locked.exists);
        EXPECT_EQ(locked.mode, 0600u);

        EXPECT_EQ(daemon.Terminate(), 0);
        EXPECT_FALSE(StateOf(socket).exists);
        // The lock file stays, empty: a service that removed it could let
        // two services starting at once each lock a file of their own.
        const FileState left = StateOf(lock);
        EXPECT_TRUE(left.exists);
        EXPECT_EQ(left.size, 0);
        EXPECT_EQ(left.mode, 0600u);
    }
}

TEST(SocketFiles, ASocketThatCannotBeMadeIsStatusOne)
{
    TempDir dir("vx-socket-files-");
    const std::string config = MaildRun::WriteSettings(dir.path(), {});
    const std::string file = dir.Write("not-a-directory", "");
    MaildRun daemon(config, file + "/mail.sock", dir.File("maild.log"));
    EXPECT_EQ(daemon.WaitForExit(), 1);
    EXPECT_NE(TempDir::Read(dir.File("maild.log"))
                  .find("the socket directory " + file + " is not a directory (a symbolic link is refused)"),
              std::string::npos)
        << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(TempDir::Read(file), "");
}

} // namespace

namespace {

// --config takes a leading ~/ as the home directory, as the settings' own
// paths do (a quoted ~ that no shell expanded, as from a unit file).
TEST(MaildCommandLine, ConfigOptionTakesTheHomeDirectoryForTilde)
{
    TempDir home("vx-config-home-");
    home.Write("mine.toml", "keep_on_server = true\nstate_dir = \"~/state\"\n");
    const std::string socket = home.File("run/mail.sock");
    const std::string log = home.File("maild.log");
    MaildRun daemon(
        MaildRun::Launch {{"--config", "~/mine.toml", "--socket", socket}, log, {"env", "HOME=" + home.path()}});
    // A file named with --config must exist: the service serves only when
    // it found ~/mine.toml in the home directory.
    ASSERT_TRUE(daemon.WaitUntilServing(socket)) << TempDir::Read(log);
    EXPECT_EQ(daemon.Terminate(), 0);
}

} // namespace

namespace {

// The settings are read once, at start: a file changed (even broken) while
// the service runs changes nothing until it is started again.
TEST(MaildCommandLine, SettingsAreReadOnceAtStart)
{
    TempDir dir("vx-read-once-");
    const std::string config = MaildRun::WriteSettings(dir.path(), {});
    const std::string socket = dir.File("run/mail.sock");
    const std::string log = dir.File("maild.log");
    MaildRun daemon(config, socket, log);
    ASSERT_TRUE(daemon.WaitUntilServing(socket)) << TempDir::Read(log);
    MaildRun::UseForMailCalls(socket);

    dir.Write("maild.toml", "frobnicate = [\n", 0600);
    mail_pop_account account = PopAccount("alice", "", "pop.example.org");
    EXPECT_EQ(set_pop_account(&account, 0, false), 0);
    EXPECT_EQ(count_pop_accounts(), 1);
    EXPECT_EQ(kill(daemon.pid(), SIGHUP), 0);
    EXPECT_EQ(daemon.WaitForExit(), 0) << TempDir::Read(log);
    EXPECT_EQ(TempDir::Read(log).find("frobnicate"), std::string::npos) << TempDir::Read(log);

    MaildRun again(config, dir.File("run/other.sock"), log);
    EXPECT_EQ(again.WaitForExit(), 2) << "the next start reads the broken file";
}

} // namespace
