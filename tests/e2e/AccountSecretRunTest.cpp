// The utility with accounts whose secret lives outside the account file: a
// password command that fails or hangs gives "General Error" and a clear
// line in the service's log, never a hang; a password kept in a real GNOME
// Keyring (in a private D-Bus session made and unlocked here) is stored by
// vexamund-account and used by the service for the login.

#include <tests/e2e/Installation.h>
#include <tests/support/MailService.h>

#include <tests/support/DovecotServer.h>
#include <tests/support/MissingTool.h>
#include <tests/support/PrivateKeyring.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Builds one account table for the service's settings. The body lands directly after the host
// line, so it must consist of whole key lines, each ending in a newline; that also lets several
// results be joined with +. User and host go between the quotes unescaped, so they must not
// contain quotes or backslashes.
std::string Entry(const std::string& user, const std::string& host, const std::string& body)
{
    return "[[account]]\nuser = \"" + user + "\"\nhost = \"" + host + "\"\n" + body;
}

// The three accounts share one server that knows all three users, and differ only in the command
// that yields the password: one exits with an error, one never answers, one works. Carol is the
// control: her delivery shows that the other two failures stay confined to their own accounts.
TEST(AccountSecretRunTest, AFailingOrHangingPasswordCommandIsAGeneralErrorWithALogLine)
{
    TempDir dir("vx-e2e-secret-");
    DovecotServer::Options options;
    options.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}, {"carol", "carol-secret"}};
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    // Only carol's mailbox gets a message, so the single delivery counted below has to be hers.
    ASSERT_FALSE(dovecot.AddMessage("carol", "Subject: c\r\n\r\nfor carol\r\n").empty());
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());

    // The shell writes its own pid here and then execs sleep, which keeps that pid. Without the
    // exec, the file could name the shell while the sleep ran on under another number.
    const std::string pid_file = dir.File("hung.pid");
    MailService::Options serviceOptions;
    serviceOptions.caFile = dovecot.ca_file();
    serviceOptions.extra =
        Entry("alice", host,
              "password_command = [\"/bin/sh\", \"-c\", \"echo 'pass: vault is sealed' >&2; exit 3\"]\n") +
        Entry("bob", host,
              "password_command = [\"/bin/sh\", \"-c\", \"echo $$ > " + pid_file +
                  "; exec sleep 600\"]\n"
                  "password_timeout = 1\n") +
        Entry("carol", host, "password_command = [\"echo\", \"carol-secret\"]\n");
    MailService service(dir.File("service"), serviceOptions);
    ASSERT_TRUE(service.Start());

    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ASSERT_TRUE(install.AddAccount("a-alice", "alice", host, ""));
    ASSERT_TRUE(install.AddAccount("b-bob", "bob", host, ""));
    ASSERT_TRUE(install.AddAccount("c-carol", "carol", host, ""));
    // Accounts are polled in the order the directory lists them, which need not be a, b, c, so the
    // expected output is built from that order.
    std::vector<std::string> order = install.DirectoryOrder();

    // The 60 s limit lies well above bob's 1 s password_timeout and well below his 600 s sleep, so
    // waiting for the command to end by itself would show up as a timeout.
    ProgramResult result = install.Run(service.Socket(), 60);
    ASSERT_FALSE(result.timedOut);
    // Two accounts fail, yet the utility still exits with 0; the failures appear only in its
    // output.
    EXPECT_EQ(result.status, 0) << result.err;
    std::string expected = "Accounts Path is: " + install.AccountsPath() + "\n";
    for (const std::string& name : order) {
        // Drops the two-character prefix of the account name: "b-bob" gives "bob".
        std::string user = name.substr(2);
        expected += "Polling " + user + "@" + host + "....\n";
        if (user != "carol")
            expected += "General Error for " + user + "@" + host + ".\n";
    }
    expected += "No Account named 'Default' to send mail with..\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(service.CountDelivered(), 1);

    std::string log = TempDir::Read(service.Log());
    // The match stops before the elapsed time, which differs from run to run; the next two
    // searches pick the line up again at " s: ".
    EXPECT_NE(log.find("check alice@" + host + ": status 0x80008004, 0 delivered, 0 bytes, "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" s: password_command '/bin/sh': exited with status 3: pass: vault is sealed\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" s: password_command '/bin/sh': no answer within 1 s (password_timeout); stopped it\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("check carol@" + host + ": status 0x00000000, 1 delivered"), std::string::npos) << log;
    // The hung command is gone, not left behind.
    std::string pid = TempDir::Read(pid_file);
    // std::stoi throws on an empty string, so the pid must be there before it is parsed.
    ASSERT_FALSE(pid.empty());
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process nobody has
    // reaped yet still exists, so state Z, which follows the closing parenthesis of the name in
    // /proc/PID/stat, counts as gone too.
    EXPECT_NE(kill(std::stoi(pid), 0) == 0 &&
                  TempDir::Read("/proc/" + std::to_string(std::stoi(pid)) + "/stat").find(") Z ") == std::string::npos,
              true)
        << "the password command still runs";
}

// The steps build on each other: store the password, replace it, log in with it, then try an
// account without an item, and lock the keyring last, because nothing here unlocks it again.
TEST(AccountSecretRunTest, PasswordKeptInTheKeyringLogsIn)
{
    VX_REQUIRE_INSTALLED(PrivateKeyring::Installed(), "dbus-run-session, gnome-keyring-daemon, secret-tool or gdbus");
    TempDir dir("vx-e2e-keyring-");
    PrivateKeyring keyring(dir);
    ASSERT_FALSE(keyring.Address().empty()) << TempDir::Read(dir.File("keyring.log"));
    // The value is copied because the setenv below may invalidate the pointer; afterwards saved
    // only tells whether the variable was set at all.
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string previous = saved ? saved : "";
    // Must come before the account tool, secret-tool and the service are started, since they find
    // the private bus through the environment they inherit.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.Address().c_str(), 1);

    // A password longer than the record's field.
    const std::string password = "keyring-" + std::string(60, 'p') + "-secret";
    DovecotServer::Options options;
    // The server expects all 75 characters (8 + 60 + 7), so a password cut short on the way would
    // fail the login.
    options.users = {{"alice", password}};
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    ASSERT_FALSE(dovecot.AddMessage("alice", "Subject: k\r\n\r\nfrom the keyring\r\n").empty());
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());

    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ProgramResult added = ProgramRun({VX_ACCOUNT_TOOL, "--dir", install.AccountsPath(), "add", "Default", "--user",
                                      "alice", "--host", host, "--keyring", "--password-stdin"})
                              .Env("XDG_CONFIG_HOME", dir.File("config"))
                              .Input(password + "\n")
                              .Wait(60);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "The password for alice@" + host +
                             " is in the keyring. vexamund-maild uses it with this entry in its settings:\n"
                             "[[account]]\nuser = \"alice\"\nhost = \"" +
                             host +
                             "\"\nkeyring = true\n"
                             "With the entry in " +
                             dir.File("config") +
                             "/vexamund/maild.toml"
                             ", the next check uses it: the service reads that file again when it has changed (no "
                             "restart), and looks the password up in the keyring at each check.\n");
    // The file's password attribute is empty.
    char value[256];
    // getxattr returns the value's size, or -1 if the attribute is missing. At most 1 therefore
    // accepts a missing value, an empty one or a lone terminator byte.
    ssize_t length = getxattr((install.AccountsPath() + "/Default").c_str(), "user.password", value, sizeof value);
    EXPECT_LE(length, 1) << "the account file holds a password";
    // Other tools find it by the same attributes.
    ProgramResult looked =
        ProgramRun({"/usr/bin/secret-tool", "lookup", "service", "vexamund", "user", "alice", "host", host}).Wait(30);
    EXPECT_EQ(looked.out, password) << looked.err << looked.status;

    // set --keyring replaces the item and empties the file's password.
    ASSERT_EQ(setxattr((install.AccountsPath() + "/Default").c_str(), "user.password", "old", 3, 0), 0);
    auto set = [&](std::vector<std::string> arguments, const std::string& input) {
        std::vector<std::string> argv = {VX_ACCOUNT_TOOL, "--dir", install.AccountsPath(), "set", "Default"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ProgramRun(argv).Input(input).Wait(60);
    };
    ProgramResult changed = set({"--keyring", "--password-stdin"}, "changed\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    // The planted "old" would give 3 here.
    EXPECT_LE(getxattr((install.AccountsPath() + "/Default").c_str(), "user.password", value, sizeof value), 1);
    looked =
        ProgramRun({"/usr/bin/secret-tool", "lookup", "service", "vexamund", "user", "alice", "host", host}).Wait(30);
    EXPECT_EQ(looked.out, "changed");
    // Naming a field other than the password together with --keyring is refused with a usage
    // error, status 2.
    ProgramResult wrongField = set({"host", "--keyring", "--password-stdin"}, "x\n");
    EXPECT_EQ(wrongField.status, 2);
    EXPECT_EQ(wrongField.err, "vexamund-account: --keyring only goes with the password\n");
    // Names the password field explicitly, which is accepted, and puts back the password the
    // server knows; with "changed" still stored, the login below would fail.
    ProgramResult back = set({"password", "--keyring", "--password-stdin"}, password + "\n");
    ASSERT_EQ(back.status, 0) << back.err;

    MailService::Options serviceOptions;
    serviceOptions.caFile = dovecot.ca_file();
    // Bob's entry asks for the keyring too, but no item is ever stored for him; the missing-item
    // case below relies on that.
    serviceOptions.extra = Entry("alice", host, "keyring = true\n") + Entry("bob", host, "keyring = true\n");
    MailService service(dir.File("service"), serviceOptions);
    ASSERT_TRUE(service.Start());

    ProgramResult result = install.Run(service.Socket(), 60);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "Accounts Path is: " + install.AccountsPath() + "\nPolling alice@" + host +
                              "....\nSending queued mail with alice@" + host + ".\nFinished..\n");
    EXPECT_EQ(service.CountDelivered(), 1);
    // The log must not reveal the password even after a successful login.
    EXPECT_EQ(TempDir::Read(service.Log()).find(password), std::string::npos);

    // An account whose item is missing: "General Error", and the log says what to do.
    ASSERT_TRUE(install.AddAccount("Default", "bob", host, ""));
    result = install.Run(service.Socket(), 60);
    EXPECT_NE(result.out.find("General Error for bob@" + host + ".\n"), std::string::npos) << result.out;
    EXPECT_NE(TempDir::Read(service.Log())
                  .find("s: keyring item for bob@" + host +
                        ": there is none, or the keyring is locked and was not unlocked (store it with: "
                        "vexamund-account set NAME --keyring)\n"),
              std::string::npos)
        << TempDir::Read(service.Log());

    // The keyring locked, and nobody there to unlock it: "General Error", and
    // the log says the item is missing or the keyring locked.
    ASSERT_TRUE(install.AddAccount("Default", "alice", host, ""));
    ProgramResult locked =
        ProgramRun({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                    "['/org/freedesktop/secrets/collection/login']"})
            .Wait(30);
    ASSERT_EQ(locked.status, 0) << locked.err;
    result = install.Run(service.Socket(), 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.out.find("General Error for alice@" + host + ".\n"), std::string::npos) << result.out;
    // Only the start of the message is matched. The log still holds bob's similar line from the
    // run before, so the user name is what ties this match to the locked keyring.
    EXPECT_NE(TempDir::Read(service.Log())
                  .find("s: keyring item for alice@" + host + ": there is none, or the keyring is locked"),
              std::string::npos)
        << TempDir::Read(service.Log());
    // The count covers the service's whole life: still 1 means neither failed run delivered
    // anything.
    EXPECT_EQ(service.CountDelivered(), 1);

    // The environment belongs to the whole test process, so a variable that was unset before is
    // removed again, not left empty.
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
