// AccountsLocation: the Accounts directory beside an executable whose
// directory is the user's own, else the user's
// $XDG_CONFIG_HOME/vexamund/Accounts; and how that directory is made.
#include <kit/storage/AccountsLocation.h>

#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// Sets (or, with nullopt, unsets) one variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : fName(name)
    {
        if (const char* old = getenv(name); old != nullptr)
            fOld = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (fOld)
            setenv(fName, fOld->c_str(), 1);
        else
            unsetenv(fName);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* fName;
    std::optional<std::string> fOld;
};

class AccountsLocationTest : public ::testing::Test {
protected:
    TempDir fDir {"vx-kit-accounts-"};
    const std::string fRoot = Canonical(fDir.path());
    const std::string fBin = fRoot + "/bin";    // holds the executable; ours
    const std::string fHome = fRoot + "/home";  // $HOME
    const std::string fXdg = fRoot + "/config"; // $XDG_CONFIG_HOME when set
    void SetUp() override
    {
        ASSERT_EQ(mkdir(fBin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(fHome.c_str(), 0700), 0);
    }
};

} // namespace

TEST_F(AccountsLocationTest, BesideTheExecutableOnlyInTheUsersOwnDirectory)
{
    const uid_t me = geteuid();
    const uid_t someoneElse = me + 1; // fBin is not theirs
    struct Case {
        const char* name;
        uid_t user;
        std::optional<std::string> xdgConfigHome;
        std::string expected;
    };
    const Case cases[] = {
        {"owned, XDG_CONFIG_HOME unset", me, std::nullopt, fBin + "/Accounts"},
        {"owned, XDG_CONFIG_HOME set", me, fXdg, fBin + "/Accounts"},
        {"not owned, XDG_CONFIG_HOME unset", someoneElse, std::nullopt, fHome + "/.config/vexamund/Accounts"},
        {"not owned, XDG_CONFIG_HOME set", someoneElse, fXdg, fXdg + "/vexamund/Accounts"},
        {"not owned, XDG_CONFIG_HOME empty", someoneElse, std::string(), fHome + "/.config/vexamund/Accounts"},
        {"not owned, XDG_CONFIG_HOME relative", someoneElse, std::string("config"),
         fHome + "/.config/vexamund/Accounts"},
    };
    ScopedEnv home("HOME", fHome);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfigHome);
        EXPECT_EQ(AccountsLocation::For(fBin + "/vexamund", c.user), c.expected);
    }
}

TEST_F(AccountsLocationTest, ADirectoryOfAnotherOwnerIsNotTheUsers)
{
    // The case of a packaged program: the suite runs as root, so the
    // directory can be given to another uid and the rule asked for this one.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory to another uid";
    ASSERT_EQ(chown(fBin.c_str(), 65534, 65534), 0);
    ScopedEnv home("HOME", fHome);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(AccountsLocation::For(fBin + "/vexamund", geteuid()), fHome + "/.config/vexamund/Accounts");
    EXPECT_EQ(AccountsLocation::For(fBin + "/vexamund", 65534), fBin + "/Accounts");
}

TEST_F(AccountsLocationTest, TheSystemsProgramDirectoriesAreNobodysOwn)
{
    // The package's /usr/bin (and /usr/local/bin, where `cmake --install`
    // puts the programs by default) belong to root; root running the
    // packaged vexamund still gets ~/.config, never a directory inside
    // /usr. The suite runs as root in CI, where this can fail.
    ScopedEnv home("HOME", fHome);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    const std::string config = fHome + "/.config/vexamund/Accounts";
    const char* const programs[] = {
        "/usr/bin/vexamund",        "/usr/local/bin/vexamund", "/usr/sbin/vexamund",
        "/usr/local/sbin/vexamund", "/bin/vexamund",           "/sbin/vexamund",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        EXPECT_EQ(AccountsLocation::For(program, geteuid()), config);
        EXPECT_EQ(AccountsLocation::For(program, 0), config);
    }
}

TEST_F(AccountsLocationTest, ADirectoryThatCannotBeExaminedIsNotTheUsers)
{
    ScopedEnv home("HOME", fHome);
    ScopedEnv xdg("XDG_CONFIG_HOME", fXdg);
    EXPECT_EQ(AccountsLocation::For(fRoot + "/missing/vexamund", geteuid()), fXdg + "/vexamund/Accounts");
    EXPECT_EQ(AccountsLocation::For("vexamund", geteuid()), "") << "a relative path names no directory";
}

TEST_F(AccountsLocationTest, TheRunningProgramIsJudgedByItsOwnDirectory)
{
    // This test binary sits in the build tree, which its user owns.
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(length, 0);
    std::string exe(buffer, static_cast<size_t>(length));
    struct stat st { };
    ASSERT_EQ(stat(exe.substr(0, exe.rfind('/')).c_str(), &st), 0);
    ScopedEnv home("HOME", fHome);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    const std::string expected =
        st.st_uid == geteuid() ? exe.substr(0, exe.rfind('/')) + "/Accounts" : fHome + "/.config/vexamund/Accounts";
    EXPECT_EQ(AccountsLocation::ForThisProgram(), expected);
}

TEST_F(AccountsLocationTest, PrepareMakesTheDirectoryPrivateWhateverTheUmask)
{
    const std::string accounts = fHome + "/.config/vexamund/Accounts";
    const mode_t old = umask(0);
    EXPECT_EQ(AccountsLocation::Prepare(accounts), 0);
    umask(old);
    struct stat st { };
    ASSERT_EQ(stat(accounts.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((fHome + "/.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a missing parent is made 0700 too";

    // Once there, it is left as it is.
    ASSERT_EQ(chmod(accounts.c_str(), 0750), 0);
    EXPECT_EQ(AccountsLocation::Prepare(accounts), 0);
    ASSERT_EQ(stat(accounts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    const std::string file = fDir.Write("home/file", "");
    EXPECT_EQ(AccountsLocation::Prepare(file), ENOTDIR);
    EXPECT_EQ(AccountsLocation::Prepare(file + "/Accounts"), ENOTDIR);
}
